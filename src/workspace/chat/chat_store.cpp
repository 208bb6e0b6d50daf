#include "workspace/chat/chat_store.hpp"

#include <algorithm>
#include <mutex>

#include "account/account.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "connectors/mcp_config.hpp"
#include "core/backend/account_services.hpp"
#include "workspace/projects/project.hpp"

namespace orbelo::workspace::chat {

namespace {

auto logger() {
    return get_logger("chat");
}

// One lock for every local chat store object of the process.
std::recursive_mutex& local_lock() {
    static std::recursive_mutex m;
    return m;
}

const char* const INDEX_STEM = "index";

std::string reason_of(const Error& e) {
    return e.detail.empty() ? e.message : e.message + " (" + e.detail + ")";
}

// Newest `updated_at` first (compared as text); equal times keep their order, and records
// without a time come last.
void newest_first(std::vector<ChatConversation>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ChatConversation& a, const ChatConversation& b) {
        return a.updated_at.value_or("") > b.updated_at.value_or("");
    });
}

std::vector<ChatConversation> page(std::vector<ChatConversation> list, std::size_t limit, std::size_t offset) {
    if (offset >= list.size()) return {};
    const std::size_t end = offset + std::min(limit, list.size() - offset);
    return std::vector<ChatConversation>(list.begin() + static_cast<std::ptrdiff_t>(offset),
                                         list.begin() + static_cast<std::ptrdiff_t>(end));
}

// Python-like truth of a settings value.
bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();  // arrays, objects
}

}  // namespace

std::string conversation_not_found(const std::string& conversation_id) {
    return "Conversation introuvable: " + conversation_id;
}

// ---- local store ----------------------------------------------------------------------------

LocalChatStore::LocalChatStore(std::optional<fs::path> base_dir)
    : base_(base_dir ? std::move(*base_dir) : get_app_data_dir() / CHAT_DIR) {
    // The index and every conversation file: a save cut short by a crash leaves its temporary.
    remove_stale_temp_files_once(base_);
}

std::optional<fs::path> LocalChatStore::file_of(const std::string& conversation_id) const {
    // index.json is no conversation; any other plain name is one.
    if (!workspace::is_plain_name(conversation_id) || conversation_id == INDEX_STEM) return std::nullopt;
    return base_ / (conversation_id + ".json");
}

std::optional<LocalChatStore::Document> LocalChatStore::read_document(const std::string& conversation_id) const {
    auto file = file_of(conversation_id);
    if (!file) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*file, ec)) return std::nullopt;
    auto text = read_file(*file);
    if (!text) {
        logger()->warn("Conversation illisible: {}", file->string());
        return std::nullopt;
    }
    auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!j || !j->is_object()) {
        logger()->warn("Conversation illisible: {}: {}", file->string(), j ? "pas un objet" : reason_of(j.error()));
        report_unreadable_record(file->string(), "cette conversation");
        return std::nullopt;
    }
    auto conv = j->find("conversation");
    if (conv == j->end()) {
        logger()->warn("Conversation illisible: {}: clé conversation absente", file->string());
        return std::nullopt;
    }
    auto record = ChatConversation::from_json(*conv);
    if (!record) {
        logger()->warn("Conversation illisible: {}: conversation sans id", file->string());
        return std::nullopt;
    }
    Document doc;
    doc.conversation = std::move(*record);
    if (auto m = j->find("messages"); m != j->end() && m->is_array()) doc.messages = *m;
    return doc;
}

Status LocalChatStore::write_document(const Document& doc) {
    auto file = file_of(doc.conversation.id);
    if (!file) return fail(ErrorKind::invalid_input, conversation_not_found(doc.conversation.id));
    std::error_code ec;
    fs::create_directories(base_, ec);
    if (ec) return fail(ErrorKind::io, "Écriture impossible", base_.string() + ": " + ec.message());
    const Json content{{"conversation", doc.conversation.to_json()}, {"messages", doc.messages}};
    return write_file_atomic(*file, dump_json(content, 2) + "\n");
}

std::vector<Json> LocalChatStore::read_index() {
    const fs::path file = base_ / CHAT_INDEX_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (!fs::is_directory(base_, ec)) return {};
        return rebuild_index();
    }
    auto text = read_file(file);
    std::optional<Json> index;
    if (text)
        if (auto j = parse_json(*text, MAX_STORED_JSON_DEPTH); j && j->is_object() && j->contains("conversations") &&
                                        (*j)["conversations"].is_array())
            index = std::move(*j);
    if (!index) {
        logger()->warn("Index des conversations illisible, reconstruit: {}", file.string());
        return rebuild_index();
    }
    std::vector<Json> entries;
    for (const auto& e : (*index)["conversations"])
        if (e.is_object()) entries.push_back(e);
    return entries;
}

std::vector<Json> LocalChatStore::rebuild_index() {
    std::vector<ChatConversation> found;
    std::error_code ec;
    fs::directory_iterator it(base_, ec), end;
    if (ec) {
        logger()->warn("Dossier des conversations illisible: {}: {}", base_.string(), ec.message());
        return {};
    }
    std::vector<std::string> stems;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
        const std::string stem = p.stem().string();
        if (stem == INDEX_STEM) continue;
        stems.push_back(stem);
    }
    std::sort(stems.begin(), stems.end());
    for (const auto& stem : stems)
        if (auto doc = read_document(stem); doc && doc->conversation.id == stem) found.push_back(doc->conversation);
    // Oldest change first: the index keeps the last changed conversation at its end.
    std::stable_sort(found.begin(), found.end(), [](const ChatConversation& a, const ChatConversation& b) {
        return a.updated_at.value_or("") < b.updated_at.value_or("");
    });
    std::vector<Json> entries;
    for (const auto& c : found) entries.push_back(c.to_json());
    if (auto written = write_index(entries); !written)
        logger()->warn("Index des conversations non réécrit: {}", reason_of(written.error()));
    return entries;
}

Status LocalChatStore::write_index(const std::vector<Json>& entries) {
    std::error_code ec;
    fs::create_directories(base_, ec);
    if (ec) return fail(ErrorKind::io, "Écriture impossible", base_.string() + ": " + ec.message());
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(e);
    return write_file_atomic(base_ / CHAT_INDEX_FILE, dump_json(Json{{"conversations", list}}, 2) + "\n");
}

void LocalChatStore::upsert_index(const ChatConversation& conversation) {
    std::vector<Json> entries = read_index();
    std::erase_if(entries, [&](const Json& e) { return json_string(e, "id") == conversation.id; });
    entries.push_back(conversation.to_json());
    // The conversation file is stored: a listing that misses it is rebuilt once the index is
    // found unreadable.
    if (auto written = write_index(entries); !written)
        logger()->warn("Index des conversations non mis à jour ({}): {}", conversation.id, reason_of(written.error()));
}

Result<ChatConversation> LocalChatStore::create_conversation(const std::string& title,
                                                             const std::optional<Json>& agent_context) {
    std::lock_guard lock(local_lock());
    Document doc;
    doc.conversation.id = new_uuid4();
    doc.conversation.title = title;
    doc.conversation.agent_context = agent_context && agent_context->is_object() ? *agent_context : Json::object();
    doc.conversation.created_at = doc.conversation.updated_at = now_iso_utc();
    if (auto written = write_document(doc); !written) {
        logger()->error("Conversation non enregistrée: {}", reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer la conversation", reason_of(written.error()));
    }
    upsert_index(doc.conversation);
    return doc.conversation;
}

std::vector<ChatConversation> LocalChatStore::list_conversations(std::size_t limit, std::size_t offset,
                                                                 bool include_archived) {
    std::lock_guard lock(local_lock());
    remove_stale_temp_files(base_ / CHAT_INDEX_FILE);
    std::vector<ChatConversation> list;
    for (const auto& entry : read_index()) {
        auto c = ChatConversation::from_json(entry);
        if (!c || (c->archived && !include_archived)) continue;
        list.push_back(std::move(*c));
    }
    newest_first(list);
    return page(std::move(list), limit, offset);
}

std::optional<ChatConversation> LocalChatStore::get_conversation(const std::string& conversation_id) {
    std::lock_guard lock(local_lock());
    auto doc = read_document(conversation_id);
    if (!doc) return std::nullopt;
    return doc->conversation;
}

bool LocalChatStore::change_conversation(const std::string& conversation_id,
                                         const std::function<void(ChatConversation&)>& change,
                                         const char* operation) {
    std::lock_guard lock(local_lock());
    auto doc = read_document(conversation_id);
    if (!doc) return false;
    change(doc->conversation);
    doc->conversation.updated_at = now_iso_utc();
    if (auto written = write_document(*doc); !written) {
        logger()->error("{} {}: {}", operation, conversation_id, reason_of(written.error()));
        return false;
    }
    upsert_index(doc->conversation);
    return true;
}

bool LocalChatStore::rename_conversation(const std::string& conversation_id, const std::string& title) {
    return change_conversation(
        conversation_id, [&](ChatConversation& c) { c.title = title; }, "rename_conversation");
}

bool LocalChatStore::archive_conversation(const std::string& conversation_id) {
    return change_conversation(
        conversation_id, [](ChatConversation& c) { c.archived = true; }, "archive_conversation");
}

bool LocalChatStore::set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) {
    return change_conversation(
        conversation_id, [&](ChatConversation& c) { c.project_id = project_id; }, "set_project");
}

bool LocalChatStore::delete_conversation(const std::string& conversation_id) {
    std::lock_guard lock(local_lock());
    auto file = file_of(conversation_id);
    if (!file) return false;
    std::error_code ec;
    const bool existed = fs::exists(*file, ec);
    if (existed) {
        fs::remove(*file, ec);
        if (ec) {
            logger()->error("Suppression de la conversation {} impossible: {}", conversation_id, ec.message());
            return false;
        }
    }
    std::vector<Json> entries = read_index();
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const Json& e) { return json_string(e, "id") == conversation_id; });
    const bool removed = entries.size() != before;
    if (removed)
        if (auto written = write_index(entries); !written)
            logger()->warn("Index des conversations non mis à jour ({}): {}", conversation_id,
                           reason_of(written.error()));
    return existed || removed;
}

std::vector<ChatMessage> LocalChatStore::get_messages(const std::string& conversation_id) {
    std::lock_guard lock(local_lock());
    std::vector<ChatMessage> out;
    auto doc = read_document(conversation_id);
    if (!doc) return out;
    for (const auto& m : doc->messages)
        if (m.is_object()) out.push_back(ChatMessage::from_json(m));
    return out;
}

Result<ChatMessage> LocalChatStore::add_message(const std::string& conversation_id, ChatMessage message) {
    std::lock_guard lock(local_lock());
    auto doc = read_document(conversation_id);
    if (!doc) return fail(ErrorKind::not_found, conversation_not_found(conversation_id));
    if (!message.id) message.id = new_uuid4();
    if (!message.created_at) message.created_at = now_iso_utc();
    doc->messages.push_back(message.to_json());
    doc->conversation.updated_at = now_iso_utc();
    if (auto written = write_document(*doc); !written) {
        logger()->error("Message non enregistré ({}): {}", conversation_id, reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer le message", reason_of(written.error()));
    }
    upsert_index(doc->conversation);
    return message;
}

Status LocalChatStore::update_agent_context(const std::string& conversation_id, const Json& patch) {
    std::lock_guard lock(local_lock());
    if (!patch.is_object()) return fail(ErrorKind::invalid_input, "Contexte invalide", "patch non objet");
    auto doc = read_document(conversation_id);
    if (!doc) return fail(ErrorKind::not_found, conversation_not_found(conversation_id));
    Json& context = doc->conversation.agent_context;
    if (!context.is_object()) context = Json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) context[it.key()] = it.value();
    doc->conversation.updated_at = now_iso_utc();
    if (auto written = write_document(*doc); !written) {
        logger()->error("Contexte non enregistré ({}): {}", conversation_id, reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer le contexte de la conversation",
                    reason_of(written.error()));
    }
    upsert_index(doc->conversation);
    return {};
}

// ---- hosted store ---------------------------------------------------------------------------

namespace {

constexpr const char* NO_CLIENT = "Service de conversations indisponible (compte hébergé non configuré)";

tl::unexpected<Error> no_client(const char* operation) {
    return fail(ErrorKind::unavailable, NO_CLIENT, std::string("SupabaseChatStore.") + operation +
                                                       " : client Supabase indisponible");
}

std::optional<Json> first_row(const Result<Json>& rows) {
    if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
    return (*rows)[0];
}

}  // namespace

SupabaseChatStore::SupabaseChatStore(HostedChatAccount account) : account_(std::move(account)) {
    if (!account_.ensure_session) account_.ensure_session = [] { get_account().ensure_session(); };
    if (!account_.client) account_.client = [] { return get_supabase(); };
    if (!account_.user_id)
        account_.user_id = []() -> std::optional<std::string> {
            auto user = get_current_user();
            if (!user) return std::nullopt;
            return user->id;
        };
    if (!account_.access_token) account_.access_token = [] { return get_account().access_token(); };
}

SupabaseChatStore::Session SupabaseChatStore::session() {
    try {
        account_.ensure_session();
    } catch (const std::exception& e) {
        logger()->debug("ensure_session: {}", e.what());
    }
    Session s;
    try {
        s.client = account_.client();
        s.user_id = account_.user_id();
        if (s.client) s.token = account_.access_token();
    } catch (const std::exception& e) {
        logger()->warn("Compte hébergé illisible: {}", e.what());
        s.client.reset();
    }
    return s;
}

Result<ChatConversation> SupabaseChatStore::create_conversation(const std::string& title,
                                                                const std::optional<Json>& agent_context) {
    Session s = session();
    if (!s.client) return no_client("create_conversation");
    const Json row{{"user_id", s.user_id ? Json(*s.user_id) : Json(nullptr)},
                   {"title", title},
                   {"agent_context", agent_context && agent_context->is_object() ? *agent_context : Json::object()},
                   {"archived", false}};
    auto inserted = s.client->from(CONVERSATIONS_TABLE).auth(s.token).insert(row);
    if (!inserted) {
        logger()->error("SupabaseChatStore.create_conversation: {}", reason_of(inserted.error()));
        return tl::unexpected(inserted.error());
    }
    auto first = first_row(inserted);
    std::optional<ChatConversation> record = first ? ChatConversation::from_json(*first) : std::nullopt;
    if (!record)
        return fail(ErrorKind::io,
                    "SupabaseChatStore.create_conversation : insert chat_conversations sans ligne retournee "
                    "(RLS/policy ou table absente ?) — conversation non persistee");
    return *record;
}

std::vector<ChatConversation> SupabaseChatStore::list_conversations(std::size_t limit, std::size_t offset,
                                                                    bool include_archived) {
    Session s = session();
    if (!s.client || !s.user_id || limit == 0) return {};
    auto query = s.client->from(CONVERSATIONS_TABLE).auth(s.token).select("*").eq("user_id", *s.user_id);
    if (!include_archived) query.eq("archived", "false");
    query.order("updated_at", false)
        .offset(static_cast<long long>(offset))
        .limit(static_cast<long long>(limit));
    auto rows = query.execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.list_conversations: {}", reason_of(rows.error()));
        return {};
    }
    std::vector<ChatConversation> out;
    if (rows->is_array())
        for (const auto& row : *rows)
            if (auto c = ChatConversation::from_json(row)) out.push_back(std::move(*c));
    return out;
}

std::optional<ChatConversation> SupabaseChatStore::get_conversation(const std::string& conversation_id) {
    Session s = session();
    if (!s.client || !s.user_id) return std::nullopt;
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .select("*")
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .limit(1)
                    .execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.get_conversation: {}", reason_of(rows.error()));
        return std::nullopt;
    }
    auto first = first_row(rows);
    if (!first) return std::nullopt;
    return ChatConversation::from_json(*first);
}

bool SupabaseChatStore::update_conversation(const std::string& conversation_id, Json values, const char* operation) {
    Session s = session();
    if (!s.client || !s.user_id) return false;
    values["updated_at"] = now_iso_utc();
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .update(values);
    if (!rows) {
        logger()->warn("SupabaseChatStore.{}: {}", operation, reason_of(rows.error()));
        return false;
    }
    return rows->is_array() && !rows->empty();
}

bool SupabaseChatStore::rename_conversation(const std::string& conversation_id, const std::string& title) {
    return update_conversation(conversation_id, Json{{"title", title}}, "rename_conversation");
}

bool SupabaseChatStore::archive_conversation(const std::string& conversation_id) {
    return update_conversation(conversation_id, Json{{"archived", true}}, "archive_conversation");
}

bool SupabaseChatStore::set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) {
    return update_conversation(conversation_id, Json{{"project_id", project_id ? Json(*project_id) : Json(nullptr)}},
                               "set_project");
}

bool SupabaseChatStore::delete_conversation(const std::string& conversation_id) {
    Session s = session();
    if (!s.client || !s.user_id) return false;
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .remove();
    if (!rows) {
        logger()->warn("SupabaseChatStore.delete_conversation: {}", reason_of(rows.error()));
        return false;
    }
    return rows->is_array() && !rows->empty();
}

std::vector<ChatMessage> SupabaseChatStore::get_messages(const std::string& conversation_id) {
    Session s = session();
    if (!s.client) return {};
    auto rows = s.client->from(MESSAGES_TABLE)
                    .auth(s.token)
                    .select("*")
                    .eq("conversation_id", conversation_id)
                    .order("created_at", true)
                    .execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.get_messages: {}", reason_of(rows.error()));
        return {};
    }
    std::vector<ChatMessage> out;
    if (rows->is_array())
        for (const auto& row : *rows)
            if (row.is_object()) out.push_back(ChatMessage::from_json(row));
    return out;
}

Result<ChatMessage> SupabaseChatStore::add_message(const std::string& conversation_id, ChatMessage message) {
    Session s = session();
    if (!s.client) return no_client("add_message");
    const Json row{{"conversation_id", conversation_id},
                   {"role", to_string(message.role)},
                   {"content", message.content},
                   {"metadata", message.metadata.is_object() ? message.metadata : Json::object()}};
    auto inserted = s.client->from(MESSAGES_TABLE).auth(s.token).insert(row);
    if (!inserted) {
        logger()->error("SupabaseChatStore.add_message: {}", reason_of(inserted.error()));
        return tl::unexpected(inserted.error());
    }
    auto first = first_row(inserted);
    if (!first)
        return fail(ErrorKind::io,
                    "SupabaseChatStore.add_message : insert chat_messages sans ligne retournee (RLS/policy ou "
                    "table absente ?) — message non persiste");
    auto touched = s.client->from(CONVERSATIONS_TABLE)
                       .auth(s.token)
                       .eq("id", conversation_id)
                       .update(Json{{"updated_at", now_iso_utc()}});
    if (!touched)
        logger()->warn("SupabaseChatStore.add_message: updated_at non mis à jour: {}", reason_of(touched.error()));
    return ChatMessage::from_json(*first);
}

Status SupabaseChatStore::update_agent_context(const std::string& conversation_id, const Json& patch) {
    Session s = session();
    if (!s.client)
        return fail(ErrorKind::unavailable, NO_CLIENT, "SupabaseChatStore.update_agent_context : client Supabase indisponible");
    if (!patch.is_object()) return fail(ErrorKind::invalid_input, "Contexte invalide", "patch non objet");
    if (!s.user_id)
        return fail(ErrorKind::unavailable, "Non authentifié", "SupabaseChatStore.update_agent_context : aucun utilisateur");
    auto query = [&] {
        return s.client->from(CONVERSATIONS_TABLE).auth(s.token).eq("id", conversation_id).eq("user_id", *s.user_id);
    };
    auto rows = query().select("agent_context").limit(1).execute();
    if (!rows) return tl::unexpected(rows.error());
    Json context = Json::object();
    if (auto first = first_row(rows))
        if (auto it = first->find("agent_context"); it != first->end() && it->is_object()) context = *it;
    for (auto it = patch.begin(); it != patch.end(); ++it) context[it.key()] = it.value();
    auto updated = query().update(Json{{"agent_context", context}, {"updated_at", now_iso_utc()}});
    if (!updated) return tl::unexpected(updated.error());
    if (!updated->is_array() || updated->empty())
        return fail(ErrorKind::not_found, conversation_not_found(conversation_id),
                    "SupabaseChatStore.update_agent_context : aucune ligne modifiee");
    return {};
}

// ---- choice and flag ------------------------------------------------------------------------

std::unique_ptr<ChatStore> get_chat_store() {
    if (is_supabase_configured()) return std::make_unique<SupabaseChatStore>();
    return std::make_unique<LocalChatStore>();
}

bool is_chat_enabled(const Json& settings) {
    try {
        if (!settings.is_object()) return false;
        auto block = settings.find("chat");
        if (block == settings.end()) return true;
        if (!block->is_object()) return false;
        auto enabled = block->find("enabled");
        if (enabled == block->end()) return true;
        return truth(*enabled);
    } catch (const std::exception&) {
        return false;
    }
}

bool is_chat_enabled() {
    try {
        return is_chat_enabled(load_yaml_with_defaults("settings.yaml"));
    } catch (const std::exception& e) {
        logger()->warn("Réglages illisibles, chat désactivé: {}", e.what());
        return false;
    }
}

}  // namespace orbelo::workspace::chat
