#pragma once
// The reads this program makes of the hosted backend's library tables and procedures, in
// one place. Each takes the client to use and, where the rows are per user, the user's
// access token; failures are errors for the caller to log and treat as an empty answer.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo::hosted {

inline constexpr const char* LIBRARY_TEMPLATES_TABLE = "library_templates";
inline constexpr const char* CLIENT_ASSIGNMENTS_TABLE = "client_assignments";
inline constexpr const char* MCP_CATALOG_TABLE = "mcp_catalog";
inline constexpr const char* GET_MY_ASSIGNMENTS_RPC = "get_my_assignments";

// "mac" on macOS, "windows" elsewhere (the library's platform column).
std::string running_platform();

struct LibraryTemplate {
    std::string id;
    std::string type;  // "agent", "group", "mcp", "project" or "script"
    long long version = 0;
    Json data = Json::object();
    std::string changelog;
    std::string platform;
    static LibraryTemplate from_json(const Json& row);
};

struct ClientAssignment {
    std::string template_id;
    std::string pack_name;
    Json library_template;  // the joined library_templates row, or null
    static ClientAssignment from_json(const Json& row);
};

// Rows whose platform is "all" or the given one.
Result<std::vector<LibraryTemplate>> fetch_library_templates(const SupabaseClient& client, const std::string& platform,
                                                             const std::string& access_token = {});
// Rows whose id is among the given ids.
Result<std::vector<LibraryTemplate>> fetch_library_templates_by_ids(const SupabaseClient& client,
                                                                    const std::vector<std::string>& ids,
                                                                    const std::string& access_token = {});
// The user's assignments that name a template, with the joined template row.
Result<std::vector<ClientAssignment>> fetch_client_assignments(const SupabaseClient& client, const std::string& user_id,
                                                               const std::string& access_token);
// get_my_assignments(): rows with template_id (own and companies' assignments).
Result<std::vector<std::string>> get_my_assignments(const SupabaseClient& client, const std::string& access_token);
// The remote connector catalog, whole: one row per connector, keyed by id.
Result<Json> fetch_mcp_catalog(const SupabaseClient& client, const std::string& access_token = {});

}  // namespace orbelo::hosted
