/*
 * Answers small JSON requests of the interface: lesson progress and agent hotkeys, an updates
 * badge, statistics for administrators, and fixed replies at the old profile addresses. Handlers
 * that need the backend, the connector catalog or the projects take them from a UiRoutesContext,
 * copied and completed with process-wide defaults at each request. The badge is put together from
 * parts that catch their own exceptions, so one failing part leaves the others standing. The
 * statistics stop at the first failed basic query, but go on without the cost or the analytics
 * views. Cost rates are read from the environment once, at registration.
 */
#include "api/blueprints/ui_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "account/account.hpp"
#include "agents/library/library.hpp"
#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/auth.hpp"
#include "api/blueprints/library_review.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/settings.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api"); }

// Guards g_context. Requests work on their own copy, so a context replaced during a request
// changes only later ones.
std::mutex g_context_mutex;
UiRoutesContext g_context;

// The lock covers the copy alone; the defaults are filled in after it is released. Each default
// calls its getter only when used, so a request does not reach for sources it does not need.
UiRoutesContext context_with_defaults() {
    UiRoutesContext c;
    {
        std::lock_guard lock(g_context_mutex);
        c = g_context;
    }
    if (!c.client) c.client = [] { return get_supabase(); };
    if (!c.access_token) c.access_token = [] { return get_account().access_token(); };
    if (!c.track_usage) c.track_usage = [](const UsageEvent& e) { orbelo::track_usage(e); };
    if (!c.catalog) c.catalog = []() -> ConnectorCatalog& { return get_connector_catalog(); };
    if (!c.projects) c.projects = [] { return workspace::get_project_store(); };
    if (!c.library_data) c.library_data = [](const std::string& user) { return get_library_data(user); };
    if (!c.miniapp_enabled) c.miniapp_enabled = [] { return workspace::is_miniapp_enabled(); };
    if (!c.now) c.now = [] { return std::chrono::system_clock::now(); };
    return c;
}

// ---- academy

struct Candidate {
    const char* attribute;
    const char* value;
};
struct HotkeyLookup {
    const char* key;
    // Tried in order, the first that matches an agent wins.
    std::vector<Candidate> candidates;
};
// Each entry can give one key of the hotkeys answer. A candidate's attribute must be a name that
// attribute_of knows; with another name it matches no agent.
const std::vector<HotkeyLookup>& hotkey_lookups() {
    static const std::vector<HotkeyLookup> lookups = {
        {"transcription", {{"id", "transcription"}}},
        {"redacteur", {{"id", "ghostwriter"}, {"library_id", "ghostwriter"}}},
        {"correction", {{"id", "correction-quick"}, {"library_id", "correction"}}},
        {"traduction_fr", {{"id", "traduction-selection"}, {"library_id", "traduction_auto"}}},
        {"recherche_web", {{"id", "recherche-web"}, {"library_id", "recherche_web"}}},
        {"email_group", {{"id", "email"}, {"name", "Email"}}},
        {"assistant", {{"name", "Assistant"}, {"library_id", "assistant_router"}}},
        {"router_global", {{"id", "global-router"}, {"orchestrator_mode", "global"}}},
    };
    return lookups;
}

// Points into the agent, so the result is good only while the agent lives; an unknown attribute
// name gives null.
const std::string* attribute_of(const Agent& a, const std::string& attribute) {
    if (attribute == "id") return &a.id;
    if (attribute == "library_id") return &a.library_id;
    if (attribute == "name") return &a.name;
    if (attribute == "orchestrator_mode") return &a.orchestrator_mode;
    return nullptr;
}

// The lesson is already saved when this runs, so an exception while reporting it is logged and
// dropped rather than turned into a failed request.
void push_usage_row(const UiRoutesContext& ctx, int lesson) {
    try {
        UsageEvent event;
        event.metric_type = "academy_lesson_completed";
        event.value = lesson;
        ctx.track_usage(event);
    } catch (const std::exception& e) {
        logger()->debug("Skip push académie metric (lesson={}): {}", lesson, e.what());
    }
}

// ---- statistics

constexpr const char* VIEWS[][2] = {
    {"v_agent_popularity_30d", "agent_popularity"},
    {"v_orchestrator_overhead", "orchestrator_overhead"},
    {"v_mcp_health_24h", "mcp_health"},
    {"v_top_consumers", "top_consumers"},
    {"v_error_rate_1h", "error_rate"},
    {"v_daily_stats", "daily_stats"},
};

double number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (end && end != s.c_str() && *end == '\0' && std::isfinite(d)) return d;
    }
    return 0;
}

// An empty result can mean a missing key, a value that is no text, or a text that is really empty;
// a caller that must tell these apart has to look at the row itself.
std::string text_of(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// ---- routes: academy

Response handle_academy_progress(Request&) {
    auto progress = api_services().settings().get_academy_progress();
    // Keys of a JSON object are text, so lesson numbers are converted: lesson 1 done and lesson 2
    // not done give {"1": true, "2": false} and completed 1.
    Json map = Json::object();
    int completed = 0;
    for (const auto& [n, done] : progress) {
        map[std::to_string(n)] = done;
        completed += done ? 1 : 0;
    }
    return Response::json({{"progress", map}, {"completed", completed}, {"total", ACADEMY_TOTAL_LESSONS}});
}

Response handle_academy_hotkeys(Request&) {
    return Response::json({{"hotkeys", academy_hotkeys(api_services().agents().list_agents())}});
}

Response handle_complete_lesson(Request& req) {
    auto n = lesson_number(req.param("n"));
    if (!n || *n < 1 || *n > ACADEMY_TOTAL_LESSONS)
        return Response::json({{"ok", false}, {"error", "invalid_lesson"}}, 400);
    const bool changed = api_services().settings().mark_lesson_completed(*n);
    // A failed save is answered as an error before any usage row is sent. The row then goes out
    // only when changed is true, so a call that altered nothing adds none.
    if (auto unsaved = api_services().settings().save_failure()) return error_reply(*unsaved);
    if (changed) push_usage_row(context_with_defaults(), *n);
    return Response::json({{"ok", true}, {"changed", changed}});
}

Response handle_complete_onboarding(Request&) {
    const bool changed = api_services().settings().mark_onboarding_completed();
    if (auto unsaved = api_services().settings().save_failure()) return error_reply(*unsaved);
    // Reported as lesson 1, under the same metric as the academy lessons.
    if (changed) push_usage_row(context_with_defaults(), 1);
    return Response::json({{"ok", true}, {"changed", changed}});
}

// ---- routes: updates badge

Json badge_item(const std::string& name, const char* kind) {
    return Json{{"name", name.empty() ? "?" : name}, {"kind", kind}};
}

// New library agents, those installed on their own since the last review, group additions
// and updates; a part that cannot be read counts as empty.
Json updated_agents(const ApiServices& services) {
    Json agents = Json::array();
    Json scan = Json::object();
    Json auto_installed = Json::array();
    // The scan and the review file are read in separate blocks, so when one fails the items of the
    // other still show.
    try {
        scan = library_review_scan(services.agents(), services.settings());
    } catch (const std::exception& e) {
        logger()->warn("Badge des nouveautés: analyse de la bibliothèque impossible: {}", e.what());
        scan = Json::object();
    }
    try {
        Json review = load_review_state(services.agents().review_path());
        if (review.is_object() && review.contains("auto_installed") && review["auto_installed"].is_array())
            auto_installed = review["auto_installed"];
    } catch (const std::exception& e) {
        logger()->warn("Badge des nouveautés: library_review.json illisible: {}", e.what());
    }
    // Returns a copy, or an empty array when the scan lacks the key or holds something else there,
    // so the loops below need no checks of their own.
    auto listed = [&scan](const char* key) {
        auto it = scan.find(key);
        return it != scan.end() && it->is_array() ? *it : Json::array();
    };
    for (const auto& n : listed("new_items")) agents.push_back(badge_item(text_of(n, "name"), "new"));
    for (const auto& e : auto_installed) {
        std::string name = text_of(e, "name");
        if (name.empty()) name = text_of(e, "library_id");
        agents.push_back(badge_item(name, "new"));
    }
    for (const auto& g : listed("group_additions")) agents.push_back(badge_item(text_of(g, "name"), "group"));
    for (const auto& u : listed("update_conflicts")) agents.push_back(badge_item(text_of(u, "name"), "update"));
    return agents;
}

Json updated_connectors(const ApiServices& services, const UiRoutesContext& ctx) {
    Json mcps = Json::array();
    try {
        for (const auto& u : scan_mcp_updates(services.connectors(), ctx.catalog()))
            mcps.push_back(badge_item(u.name, "update"));
    } catch (const std::exception& e) {
        logger()->warn("Badge des nouveautés: mises à jour des connecteurs inconnues: {}", e.what());
        // The exception may come after some items were added; clearing them keeps a partial list
        // out of the badge.
        mcps = Json::array();
    }
    return mcps;
}

Json updated_projects(const UiRoutesContext& ctx, const std::string& user_id) {
    Json projects = Json::array();
    try {
        // The store and the library data are asked for only when this is on; a null store also
        // leaves the list empty.
        if (ctx.miniapp_enabled()) {
            auto store = ctx.projects();
            if (store) {
                auto list = store->list_projects();
                for (const auto& u : workspace::scan_project_updates(list, ctx.library_data(user_id), *store))
                    projects.push_back(badge_item(u.name, "update"));
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("Badge des nouveautés: mises à jour des projets inconnues: {}", e.what());
        projects = Json::array();
    }
    return projects;
}

Response handle_updates_summary(App& app, Request&) {
    const UiRoutesContext ctx = context_with_defaults();
    ApiServices services = api_services();
    // The callback itself may be unset. Without a user the badge is still built, with an empty
    // user id.
    const auto user = app.config().current_user ? app.config().current_user() : std::nullopt;
    const std::string user_id = user ? user->id : std::string();
    const Json agents = updated_agents(services);
    const Json mcps = updated_connectors(services, ctx);
    const Json projects = updated_projects(ctx, user_id);
    // The counts come from the lists themselves, so the total agrees with the parts: 3 agents, 1
    // connector and no project give 4.
    auto part = [](const Json& items) { return Json{{"count", items.size()}, {"items", items}}; };
    return Response::json({{"total", agents.size() + mcps.size() + projects.size()},
                           {"agents", part(agents)},
                           {"mcps", part(mcps)},
                           {"projects", part(projects)}});
}

// ---- routes: statistics for administrators

Response handle_monitoring_stats(App& app, const MonitoringRates& rates, Request&) {
    const auto& config = app.config();
    const UiRoutesContext ctx = context_with_defaults();
    // An unset backend_configured counts as not configured, and the client is then not asked for.
    // Having no client is a normal answer, configured false, given before the user is looked at;
    // after that no user gives 401 and a user who is no administrator 403.
    auto client = config.backend_configured && config.backend_configured() ? ctx.client() : nullptr;
    if (!client) return Response::json({{"configured", false}});
    const auto user = config.current_user ? config.current_user() : std::nullopt;
    if (!user) return Response::json({{"error", "Non authentifié"}}, 401);
    if (!is_admin_email(user->email)) return Response::json({{"error", "Admin access required"}}, 403);
    // An error result and an exception end in the same 500 with a general text; the particulars go
    // to the log.
    try {
        auto stats = monitoring_stats(*client, ctx.access_token(), ctx.now(), rates);
        if (stats) return Response::json(*stats);
        logger()->error("Failed to fetch monitoring stats: {} ({})", stats.error().message, stats.error().detail);
    } catch (const std::exception& e) {
        logger()->error("Failed to fetch monitoring stats: {}", e.what());
    }
    return Response::json({{"configured", true}, {"error", "Monitoring error"}}, 500);
}

// ---- routes: retired profiles

Response handle_profiles_page(Request&) { return Response::redirect("/v3/agents"); }

Response handle_profiles_list(Request&) { return Response::json(Json::object()); }

Response handle_retired_profiles(Request&) {
    return Response::json({{"error", "Profiles deprecated. Use /api/agents"}}, 410);
}

}  // namespace

void set_ui_routes_context(UiRoutesContext context) {
    std::lock_guard lock(g_context_mutex);
    g_context = std::move(context);
}

Json academy_hotkeys(const std::vector<Agent>& agents) {
    Json out = Json::object();
    for (const auto& lookup : hotkey_lookups()) {
        // The order of candidates outranks the order of agents: for "redacteur", an agent whose id
        // is "ghostwriter" wins over an earlier one that only has that library_id. Among agents
        // matching the same candidate the first is taken. A key with no match is left out of the
        // answer.
        for (const auto& c : lookup.candidates) {
            auto match = std::find_if(agents.begin(), agents.end(), [&](const Agent& a) {
                const std::string* v = attribute_of(a, c.attribute);
                return v && *v == c.value;
            });
            if (match == agents.end()) continue;
            out[lookup.key] = {{"id", match->id},
                               {"hotkey", match->hotkey},
                               {"name", match->name},
                               {"output_mode", match->output_mode.empty() ? "capsule" : match->output_mode}};
            break;
        }
    }
    return out;
}

// A rate keeps the default of its member when the variable is unset, empty or refused. "0" is
// accepted; "-1" and "2 USD" are refused with a warning.
MonitoringRates MonitoringRates::from_env() {
    MonitoringRates r;
    auto read = [](const char* name, double& into) {
        const char* v = std::getenv(name);
        if (!v || !*v) return;
        char* end = nullptr;
        double d = std::strtod(v, &end);
        // The test on end also catches a text with no number in it: end then stays at v, which is
        // not at its terminator because empty text has already returned.
        if (end && *end == '\0' && std::isfinite(d) && d >= 0)
            into = d;
        else
            logger()->warn("{} illisible: {}", name, v);
    };
    read("MISTRAL_STT_COST_PER_MIN", r.stt_per_min);
    read("MISTRAL_LLM_COST_PER_1M", r.llm_per_1m);
    return r;
}

// Whole seconds in UTC, with the offset written out: the Unix epoch gives
// 1970-01-01T00:00:00+00:00. gmtime_r fills a local tm, so threads do not share a result.
std::string iso_utc(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

Result<Json> monitoring_stats(const SupabaseClient& client, const std::string& token,
                              std::chrono::system_clock::time_point now, const MonitoringRates& rates) {
    using std::chrono::hours;
    // Both windows are counted back in hours from the one instant passed in, 720 and 168 of them,
    // not from midnight.
    const std::string since_30d = iso_utc(now - hours(24 * 30));
    const std::string since_7d = iso_utc(now - hours(24 * 7));

    // Counts of the server; usage rows read page after page, in the order of their key.
    auto total = client.from("profiles").select("id").auth(token).count_exact();
    if (!total) return tl::unexpected(total.error());
    auto new_7d = client.from("profiles").select("id").gte("created_at", since_7d).auth(token).count_exact();
    if (!new_7d) return tl::unexpected(new_7d.error());
    auto recent = client.from("usage_metrics")
                      .select("user_id,metric_type,value,recorded_at")
                      .gte("recorded_at", since_30d)
                      .order("id")
                      .auth(token)
                      .execute_all();
    if (!recent) return tl::unexpected(recent.error());
    // No date limit here: top_features counts the whole table, while active users and daily volume
    // cover only the last 30 days.
    auto types = client.from("usage_metrics").select("metric_type").order("id").auth(token).execute_all();
    if (!types) return tl::unexpected(types.error());

    std::set<std::string> active;
    std::map<std::string, long long> per_day;
    for (const auto& row : *recent) {
        if (!row.is_object()) continue;
        auto uid = row.find("user_id");
        // Counts distinct users. An id that is no text enters as its JSON form, so 42 and "42" are
        // one user; rows without an id still count in the daily volume.
        if (uid != row.end() && !uid->is_null())
            active.insert(uid->is_string() ? uid->get<std::string>() : uid->dump());
        std::string at = text_of(row, "recorded_at");
        // The first ten characters of an ISO time are its date, and a shorter text is left out.
        // The map sorts these keys as text, which is also date order, so the days come out oldest
        // first; a day without rows has no entry.
        if (at.size() >= 10) ++per_day[at.substr(0, 10)];
    }

    std::vector<std::pair<std::string, long long>> features;  // in the order first met
    std::map<std::string, std::size_t> index;
    for (const auto& row : *types) {
        std::string type = text_of(row, "metric_type");
        // Only a missing type or one that is no text becomes "unknown"; a type that is really an
        // empty text keeps a group of its own.
        if (type.empty() && !(row.is_object() && row.contains("metric_type") && row["metric_type"].is_string()))
            type = "unknown";
        // index holds each type's position in features, and emplace changes nothing for a type
        // already there. Rows a, b, a put a at 0 and b at 1, and end with the counts 2 and 1.
        auto [it, fresh] = index.emplace(type, features.size());
        if (fresh) features.emplace_back(type, 0);
        ++features[it->second].second;
    }
    // The stable sort leaves types with equal counts in the order first met, which decides who
    // makes the five kept below.
    std::stable_sort(features.begin(), features.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json top = Json::array();
    for (std::size_t i = 0; i < features.size() && i < 5; ++i)
        top.push_back({{"feature", features[i].first}, {"count", features[i].second}});

    Json daily = Json::array();
    for (const auto& [date, count] : per_day) daily.push_back({{"date", date}, {"count", count}});

    Json business;
    // An exception in the cost replaces only this section with an error; the figures gathered
    // above are still returned.
    try {
        auto view = client.from("v_business_stats").select("*").auth(token).execute();
        double cost = 0;
        // The view's rows are summed when there are some. If the query failed or gave no rows, the
        // cost is worked out from the 30 days of usage rows already read.
        if (view && view->is_array() && !view->empty()) {
            for (const auto& row : *view)
                if (row.is_object() && row.contains("total_api_cost_usd_30d"))
                    cost += number_of(row["total_api_cost_usd_30d"]);
        } else {
            double minutes = 0, tokens = 0;
            for (const auto& row : *recent) {
                if (!row.is_object()) continue;
                const std::string type = text_of(row, "metric_type");
                const double value = row.contains("value") ? number_of(row["value"]) : 0;
                if (type == "stt_minutes")
                    minutes += value;
                else if (type == "llm_tokens" || type == "small_tokens" || type == "large_tokens")
                    tokens += value;
            }
            // Token rates are per million. With rates of 0.5 and 2, 10 minutes and 1,500,000
            // tokens cost 5 + 3 = 8.
            cost = minutes * rates.stt_per_min + tokens / 1000000.0 * rates.llm_per_1m;
        }
        business = {{"total_cost_usd", round4(cost)}};
    } catch (const std::exception& e) {
        logger()->warn("Coût des API non calculé: {}", e.what());
        business = {{"error", "Monitoring error"}};
    }

    Json analytics = Json::object();
    // A view that cannot be read gives an empty array under its key, so the answer holds the same
    // keys either way.
    for (const auto& [view, key] : VIEWS) {
        auto rows = client.from(view).select("*").auth(token).execute_all();
        if (rows && rows->is_array()) {
            analytics[key] = *rows;
        } else {
            logger()->debug("View {} unavailable, skipping", view);
            analytics[key] = Json::array();
        }
    }

    // Only whether the variable is set goes into the answer, not its value.
    const char* sentry = std::getenv("SENTRY_DSN");
    return Json{{"configured", true},
                {"users", {{"total", *total}, {"active_30d", active.size()}, {"new_7d", *new_7d}}},
                {"top_features", top},
                {"daily_volume", daily},
                {"business", business},
                {"analytics", analytics},
                {"sentry_dsn_configured", sentry != nullptr && *sentry != '\0'}};
}

void register_ui_routes(App& app) {
    Router& r = app.router();
    App* a = &app;
    // The handler below keeps a copy, so a change of the environment is not seen until the routes
    // are registered again.
    const MonitoringRates rates = MonitoringRates::from_env();

    r.get("/api/academy/progress", handle_academy_progress);
    r.get("/api/academy/hotkeys", handle_academy_hotkeys);
    r.post("/api/academy/complete/<n>", handle_complete_lesson);
    r.post("/api/onboarding/complete", handle_complete_onboarding);

    r.get("/api/updates-summary", [a](Request& req) { return handle_updates_summary(*a, req); });

    r.get("/api/monitoring/stats", [a, rates](Request& req) { return handle_monitoring_stats(*a, rates, req); });

    r.get("/profiles", handle_profiles_page);
    r.get("/api/profiles", handle_profiles_list);
    r.post("/api/profiles", handle_retired_profiles);
    // Covers the addresses below /api/profiles; the address itself is served by the two routes
    // above, where GET still answers with an empty object.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        r.add(method, "/api/profiles/<path:rest>", handle_retired_profiles);
}

}  // namespace orbelo::api
