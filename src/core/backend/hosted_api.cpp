/*
 * Reads the library templates, client assignments and connector catalogue of the hosted account
 * through a SupabaseClient. Each fetch builds a query with the caller's access token, passes the
 * answer through rows_of, which insists on an array, and then turns the rows into structs, plain
 * ids or, for the catalogue, leaves them as JSON. Request errors are handed on unchanged, while
 * single rows that do not fit are skipped.
 */
#include "core/backend/hosted_api.hpp"

namespace orbelo::hosted {

namespace {

// An error passes through untouched; a successful answer that is not an array becomes a parse
// error, so callers can loop over the rows without testing again.
Result<Json> rows_of(Result<Json> answer) {
    if (!answer) return answer;
    if (!answer->is_array()) return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "rows expected");
    return answer;
}

// Rows that are not objects are left out, so the result can be shorter than the answer.
std::vector<LibraryTemplate> templates_of(const Json& rows) {
    std::vector<LibraryTemplate> out;
    for (const Json& row : rows)
        if (row.is_object()) out.push_back(LibraryTemplate::from_json(row));
    return out;
}

}  // namespace

std::string running_platform() {
#if defined(__APPLE__)
    return "mac";
#else
    // Builds for any system other than Apple's land here.
    return "windows";
#endif
}

LibraryTemplate LibraryTemplate::from_json(const Json& row) {
    LibraryTemplate t;
    t.id = json_string(row, "id");
    // The id may arrive as a number; it is then written out as text, 42 becoming "42", so that ids
    // are strings everywhere else.
    if (t.id.empty() && row.is_object() && row.contains("id") && row["id"].is_number()) t.id = dump_json(row["id"], -1);
    t.type = json_string(row, "type");
    t.version = json_int(row, "version", 0);
    // Data of another type is ignored and the member keeps its default.
    if (row.is_object() && row.contains("data") && row["data"].is_object()) t.data = row["data"];
    t.changelog = json_string(row, "changelog");
    t.platform = json_string(row, "platform");
    return t;
}

ClientAssignment ClientAssignment::from_json(const Json& row) {
    ClientAssignment a;
    a.template_id = json_string(row, "template_id");
    a.pack_name = json_string(row, "pack_name");
    // The joined template row sits under the table's name, and is kept as raw JSON without a check
    // of its type.
    if (row.is_object() && row.contains(LIBRARY_TEMPLATES_TABLE)) a.library_template = row[LIBRARY_TEMPLATES_TABLE];
    return a;
}

Result<std::vector<LibraryTemplate>> fetch_library_templates(const SupabaseClient& client, const std::string& platform,
                                                             const std::string& access_token) {
    auto rows = rows_of(client.from(LIBRARY_TEMPLATES_TABLE)
                            .select("*")
                            .in("platform", {"all", platform})
                            .auth(access_token)
                            .execute());
    if (!rows) return tl::unexpected(rows.error());
    return templates_of(*rows);
}

Result<std::vector<LibraryTemplate>> fetch_library_templates_by_ids(const SupabaseClient& client,
                                                                    const std::vector<std::string>& ids,
                                                                    const std::string& access_token) {
    // No ids means no templates, answered without a request.
    if (ids.empty()) return std::vector<LibraryTemplate>{};
    auto rows = rows_of(client.from(LIBRARY_TEMPLATES_TABLE).select("*").in("id", ids).auth(access_token).execute());
    if (!rows) return tl::unexpected(rows.error());
    return templates_of(*rows);
}

Result<std::vector<ClientAssignment>> fetch_client_assignments(const SupabaseClient& client, const std::string& user_id,
                                                               const std::string& access_token) {
    // One request brings each assignment with its template embedded by library_templates(*). That
    // name in the select text has to match LIBRARY_TEMPLATES_TABLE, the key from_json looks up.
    // Assignments without a template are filtered out by the server.
    auto rows = rows_of(client.from(CLIENT_ASSIGNMENTS_TABLE)
                            .select("template_id,pack_name,library_templates(*)")
                            .eq("user_id", user_id)
                            .not_("template_id", "is", "null")
                            .auth(access_token)
                            .execute());
    if (!rows) return tl::unexpected(rows.error());
    std::vector<ClientAssignment> out;
    for (const Json& row : *rows)
        if (row.is_object()) out.push_back(ClientAssignment::from_json(row));
    return out;
}

Result<std::vector<std::string>> get_my_assignments(const SupabaseClient& client, const std::string& access_token) {
    // Sent without arguments: the access token is all that tells the server whose assignments are
    // meant.
    auto rows = rows_of(client.rpc(GET_MY_ASSIGNMENTS_RPC, Json::object(), access_token));
    if (!rows) return tl::unexpected(rows.error());
    std::vector<std::string> ids;
    for (const Json& row : *rows) {
        const std::string id = json_string(row, "template_id");
        // Rows without a usable template_id are skipped; order and duplicates stay as the server
        // gave them.
        if (!id.empty()) ids.push_back(id);
    }
    return ids;
}

Result<Json> fetch_mcp_catalog(const SupabaseClient& client, const std::string& access_token) {
    // Only the array itself is checked; the caller has to expect rows of any shape.
    return rows_of(client.from(MCP_CATALOG_TABLE).select("*").auth(access_token).execute());
}

}  // namespace orbelo::hosted
