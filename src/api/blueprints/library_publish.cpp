/*
 * Publishes a library template: one POST route checks the body, signs the script if the template
 * carries one, and writes the row with the next version number. Signing comes before the write, so
 * a template whose script cannot be signed leaves the table as it was. The backend, the admin
 * client and the keys are reached through a set of callbacks that can be replaced, kept behind a
 * mutex and copied out at the start of each request. Callbacks left unset fall back to the
 * configured ones.
 */
#include "api/blueprints/library_publish.hpp"

#include <mutex>
#include <set>

#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.library"); }

// The sets both check the value and word the refusal. Being sorted, they are listed in
// alphabetical order: "agent, group, mcp, project, script".
const std::set<std::string> TEMPLATE_TYPES = {"agent", "group", "mcp", "project", "script"};
const std::set<std::string> PLATFORMS = {"all", "mac", "windows"};

std::string joined(const std::set<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
    return out;
}

// Function-local statics are built on first use, so installing services works even during the
// start-up of other static objects.
std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to shared state, so it must be read or replaced with `services_mutex`
// held.
LibraryPublishServices& installed() {
    static LibraryPublishServices s;
    return s;
}

// Whether the field is absent, null or a text: any other value is refused, not defaulted.
bool text_or_absent(const Json& body, const char* key) {
    // A body that is not an object passes here; the route has already refused it, because its id
    // reads as empty.
    if (!body.is_object()) return true;
    auto it = body.find(key);
    return it == body.end() || it->is_null() || it->is_string();
}

// A trimmed text field, the fallback when absent, null or not a text.
std::string trimmed_or(const Json& body, const char* key, const std::string& fallback) {
    if (!body.is_object()) return fallback;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return fallback;
    // A text that is present but blank gives "", not the fallback. A type of " " is therefore
    // refused as invalid, while an absent one becomes "agent".
    return trim(it->get<std::string>());
}

}  // namespace

void set_library_publish_services(LibraryPublishServices services) {
    std::lock_guard lock(services_mutex());
    installed() = std::move(services);
}

LibraryPublishServices library_publish_services() {
    LibraryPublishServices s;
    {
        // The lock covers the copy only. The defaults go into the copy, so the installed set keeps
        // its gaps, and the callbacks run later without the lock.
        std::lock_guard lock(services_mutex());
        s = installed();
    }
    if (!s.backend_configured) s.backend_configured = [] { return is_supabase_configured(); };
    if (!s.admin) s.admin = [] { return get_supabase_admin(); };
    if (!s.signing_key) s.signing_key = [] { return configured_signing_key(); };
    if (!s.trusted_keys) s.trusted_keys = [] { return configured_script_keys(); };
    return s;
}

Result<PublishedTemplate> upsert_template(const SupabaseClient& admin, const std::string& id, const std::string& type,
                                          const Json& data, const std::string& changelog, const std::string& platform) {
    auto rows = admin.from(LIBRARY_TEMPLATES_TABLE).select("id,version").eq("id", id).limit(1).execute();
    if (!rows) return tl::unexpected(rows.error());
    // Zero stands for no version yet. No row, or a version that is not a number, leaves it there
    // and gives version 1 with `created` true; a stored 4, or 4.0, gives 5 with `created` false.
    long long current = 0;
    if (rows->is_array() && !rows->empty() && (*rows)[0].is_object()) {
        const Json& v = (*rows)[0].value("version", Json());
        if (v.is_number_integer())
            current = v.get<long long>();
        else if (v.is_number())
            current = static_cast<long long>(v.get<double>());
    }
    PublishedTemplate out{current + 1, current == 0};
    Json row = {{"id", id},     {"type", type},           {"version", out.version},
                {"data", data}, {"changelog", changelog}, {"platform", platform}};
    // The id is the conflict column, so an existing row is updated instead of a second one being
    // added.
    auto written = admin.from(LIBRARY_TEMPLATES_TABLE).upsert(row, "id");
    if (!written) return tl::unexpected(written.error());
    return out;
}

Result<Json> sign_template_script(Json data, const LibraryPublishServices& services) {
    if (!data.is_object()) return data;
    auto script = data.find("script");
    // Data without a script text, or with an empty one, is returned unchanged and needs no signing
    // key.
    if (script == data.end() || !script->is_string() || script->get<std::string>().empty()) return data;
    const auto key = services.signing_key ? services.signing_key() : std::nullopt;
    auto signature = sign_script_for_library(script->get<std::string>(), key,
                                             services.trusted_keys ? services.trusted_keys() : ScriptKeys{});
    if (!signature) return tl::unexpected(signature.error());
    data["signature"] = *signature;
    // Reading `key->version` relies on the signing call having failed when there is no key, so the
    // error test above must stay ahead of it. The version is stored beside the signature to tell
    // which key made it.
    data["key_version"] = key->version;
    return data;
}

void register_library_publish_routes(App& app) {
    app.router().post("/api/library/publish", [](Request& req) {
        const LibraryPublishServices sv = library_publish_services();
        // Tested first, so an installation without a backend gets this answer whatever the body
        // holds.
        if (!sv.backend_configured()) return fail_json(BACKEND_LOCAL_ONLY_MESSAGE, 400);
        const Json body = req.json_lenient();
        const std::string id = trimmed_or(body, "id", "");
        if (id.empty()) return fail_json("id requis", 400);
        const std::string type = trimmed_or(body, "type", "agent");
        if (!text_or_absent(body, "type") || !TEMPLATE_TYPES.count(type))
            return fail_json("type invalide — attendu: " + joined(TEMPLATE_TYPES), 400);
        // `contains` has to come first: `body` is const, and indexing a const object with a
        // missing key is undefined.
        if (!body.contains("data") || !body["data"].is_object()) return fail_json("data doit être un objet JSON", 400);
        const std::string changelog = trimmed_or(body, "changelog", "");
        const std::string platform = trimmed_or(body, "platform", "all");
        if (!text_or_absent(body, "platform") || !PLATFORMS.count(platform))
            return fail_json("platform invalide — attendu: " + joined(PLATFORMS), 400);
        auto admin = sv.admin();
        if (!admin) return fail_json(ADMIN_MISSING_MESSAGE, 500);
        auto data = sign_template_script(body["data"], sv);
        if (!data) {
            // The error's detail goes to the log only; the client receives the message alone.
            logger()->error("library/publish {}: {} ({})", id, data.error().message, data.error().detail);
            return fail_json(data.error().message, 500);
        }
        auto published = upsert_template(*admin, id, type, *data, changelog, platform);
        if (!published) {
            logger()->error("library/publish {}: {} ({})", id, published.error().message, published.error().detail);
            return fail_json(published.error().message, 500);
        }
        logger()->info("library/publish: {} ({}) v{}", id, type, published->version);
        return ok_json({{"id", id}, {"version", published->version}, {"created", published->created}});
    });
}

}  // namespace orbelo::api
