#pragma once
// The chat's conversation stores: JSON files in the data directory's "chat" folder, or two
// tables of the hosted backend; get_chat_store picks one per call. Reads report failures as
// values (nothing, an empty list, false) with a log line; a conversation or a message that
// could not be stored is an error, never a record that looks saved.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/backend/supabase.hpp"
#include "workspace/chat/records.hpp"

namespace orbelo::workspace::chat {

namespace fs = std::filesystem;

inline constexpr const char* CHAT_DIR = "chat";
inline constexpr const char* CHAT_INDEX_FILE = "index.json";
inline constexpr const char* CONVERSATIONS_TABLE = "chat_conversations";
inline constexpr const char* MESSAGES_TABLE = "chat_messages";
inline constexpr std::size_t DEFAULT_LIST_LIMIT = 50;

class ChatStore {
public:
    virtual ~ChatStore() = default;

    virtual Result<ChatConversation> create_conversation(const std::string& title,
                                                         const std::optional<Json>& agent_context = std::nullopt) = 0;
    // Most recently updated first.
    virtual std::vector<ChatConversation> list_conversations(std::size_t limit = DEFAULT_LIST_LIMIT,
                                                             std::size_t offset = 0, bool include_archived = false) = 0;
    virtual std::optional<ChatConversation> get_conversation(const std::string& conversation_id) = 0;
    // Changes: done, or why not: ErrorKind::not_found when there is no such conversation, any
    // other error (in French) when the store could not read or write it.
    virtual Status rename_conversation(const std::string& conversation_id, const std::string& title) = 0;
    virtual Status archive_conversation(const std::string& conversation_id) = 0;
    // Done when something was deleted.
    virtual Status delete_conversation(const std::string& conversation_id) = 0;
    // Nothing detaches the project.
    virtual Status set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) = 0;
    // Oldest first.
    virtual std::vector<ChatMessage> get_messages(const std::string& conversation_id) = 0;
    // The stored message, with its id and time set.
    virtual Result<ChatMessage> add_message(const std::string& conversation_id, ChatMessage message) = 0;
    // Shallow merge of `patch` into the conversation's context.
    virtual Status update_agent_context(const std::string& conversation_id, const Json& patch) = 0;
    // Renames only while the conversation still bears the title `expected`, so that a name the
    // user gave meanwhile stays; true when renamed.
    virtual bool rename_conversation_if(const std::string& conversation_id, const std::string& expected,
                                        const std::string& title) = 0;

    // The answer of a turn while it streams, kept beside the conversation so that a program
    // stopped mid-answer (killed, crashed) leaves it behind: `pieces` are JSON objects
    // ({"text"}, {"artifact"}, {"tool_started"} and its {"tool_call"}) appended in order, one
    // write per call, after a first line naming the turn (`header`: {conversation_id, message_id,
    // started_at, model, title}). The draft goes once the answer is stored as the message
    // `message_id`; a draft left by a program that stopped becomes that message, marked
    // interrupted, and a tool started without its end becomes a failed entry marked interrupted. Stores that
    // cannot keep one ignore both calls.
    virtual Status append_answer_draft(const std::string& /*conversation_id*/, const std::string& /*message_id*/,
                                       const Json& /*header*/, const std::vector<Json>& /*pieces*/) {
        return {};
    }
    virtual void drop_answer_draft(const std::string& /*conversation_id*/, const std::string& /*message_id*/) {}
};

// The file extension of an answer draft: "<conversation id>.<message id>.draft".
inline constexpr const char* ANSWER_DRAFT_EXTENSION = ".draft";

// The French text of a missing conversation: "Conversation introuvable: <id>".
std::string conversation_not_found(const std::string& conversation_id);

// One JSON file per conversation ({conversation, messages}) and index.json listing them without
// their messages. The conversation file is the truth: an index that is missing or unreadable
// is rebuilt from the conversation files, and conversation files changed after the index was
// last saved refresh their entries when the index is loaded. Every file is written atomically.
// Writes to one conversation take turns; writes to different conversations run side by side.
// The index is held in memory per folder for every store object of the process: creations and
// deletions save it before they return, other changes save it shortly after, one save covering
// every change made meanwhile.
class LocalChatStore final : public ChatStore {
public:
    // Default folder: the data directory's "chat"; created on the first write.
    explicit LocalChatStore(std::optional<fs::path> base_dir = std::nullopt);
    const fs::path& base_dir() const { return base_; }

    Result<ChatConversation> create_conversation(const std::string& title,
                                                 const std::optional<Json>& agent_context = std::nullopt) override;
    std::vector<ChatConversation> list_conversations(std::size_t limit = DEFAULT_LIST_LIMIT, std::size_t offset = 0,
                                                     bool include_archived = false) override;
    std::optional<ChatConversation> get_conversation(const std::string& conversation_id) override;
    Status rename_conversation(const std::string& conversation_id, const std::string& title) override;
    Status archive_conversation(const std::string& conversation_id) override;
    Status delete_conversation(const std::string& conversation_id) override;
    Status set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) override;
    std::vector<ChatMessage> get_messages(const std::string& conversation_id) override;
    Result<ChatMessage> add_message(const std::string& conversation_id, ChatMessage message) override;
    Status update_agent_context(const std::string& conversation_id, const Json& patch) override;
    bool rename_conversation_if(const std::string& conversation_id, const std::string& expected,
                                const std::string& title) override;
    Status append_answer_draft(const std::string& conversation_id, const std::string& message_id, const Json& header,
                               const std::vector<Json>& pieces) override;
    void drop_answer_draft(const std::string& conversation_id, const std::string& message_id) override;

    // Saves the index of this folder now when changes wait for their save (tests, exit).
    void flush_index();

    // Turns the answer drafts of this folder left by a program that stopped into their
    // messages (marked interrupted, the conversation named as an interrupted first turn is)
    // and removes them; a store does it once per process for its folder when it is first made.
    // Drafts of the running process are answers still streaming and stay, unless `owners` says
    // so (tests: as after a restart). Returns how many messages were added.
    enum class DraftOwners { others, own_too };
    std::size_t recover_answer_drafts(DraftOwners owners = DraftOwners::others);

    // The process-wide state of one folder (its index in memory, its locks, its saver).
    class Folder;

private:
    struct Document {
        ChatConversation conversation;
        Json messages = Json::array();
    };
    std::optional<fs::path> file_of(const std::string& conversation_id) const;
    // Nothing when missing or unreadable; why a file there does not read goes to `unreadable`.
    std::optional<Document> read_document(const std::string& conversation_id, std::string* unreadable = nullptr) const;
    Status write_document(const Document& doc);
    // Reads, changes with `change`, stamps and writes one conversation.
    Status change_conversation(const std::string& conversation_id, const std::function<void(ChatConversation&)>& change,
                               const char* operation);
    fs::path base_;
    std::shared_ptr<Folder> folder_;
};

// Names to the user every conversation file of `folder` that is there and cannot be read (no
// right to read it, a folder, a FIFO or a socket in its place, a link that leads nowhere),
// without reading any: for the start, before the store's first use.
void report_unreadable_conversations(const fs::path& folder);

// What the hosted store asks of the account: the backend's client, the signed-in user and
// the access token sent with each request. Unset members take the process's account.
struct HostedChatAccount {
    std::function<void()> ensure_session;
    std::function<std::shared_ptr<const SupabaseClient>()> client;
    std::function<std::optional<std::string>()> user_id;
    std::function<std::string()> access_token;
};

// The tables chat_conversations and chat_messages of the hosted backend, as the signed-in user
// sees them. Holds no lock and no cache.
class SupabaseChatStore final : public ChatStore {
public:
    explicit SupabaseChatStore(HostedChatAccount account = {});

    Result<ChatConversation> create_conversation(const std::string& title,
                                                 const std::optional<Json>& agent_context = std::nullopt) override;
    std::vector<ChatConversation> list_conversations(std::size_t limit = DEFAULT_LIST_LIMIT, std::size_t offset = 0,
                                                     bool include_archived = false) override;
    std::optional<ChatConversation> get_conversation(const std::string& conversation_id) override;
    Status rename_conversation(const std::string& conversation_id, const std::string& title) override;
    Status archive_conversation(const std::string& conversation_id) override;
    Status delete_conversation(const std::string& conversation_id) override;
    Status set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) override;
    std::vector<ChatMessage> get_messages(const std::string& conversation_id) override;
    Result<ChatMessage> add_message(const std::string& conversation_id, ChatMessage message) override;
    Status update_agent_context(const std::string& conversation_id, const Json& patch) override;
    bool rename_conversation_if(const std::string& conversation_id, const std::string& expected,
                                const std::string& title) override;

private:
    struct Session {
        std::shared_ptr<const SupabaseClient> client;
        std::optional<std::string> user_id;
        std::string token;
    };
    Session session();
    Status update_conversation(const std::string& conversation_id, Json values, const char* operation);
    HostedChatAccount account_;
};

// The conversations a title search looks through, newest first.
inline constexpr std::size_t MAX_SEARCHED_CONVERSATIONS = 10000;
// A page of the store's conversations, most recently updated first: `limit` of them after the
// first `offset`; with a query, of those whose title holds it (case and accents aside) among
// the MAX_SEARCHED_CONVERSATIONS newest.
std::vector<ChatConversation> find_conversations(ChatStore& store, std::string_view query, std::size_t limit,
                                                 std::size_t offset);

// A new hosted store when the hosted backend is configured, else a new local store on the
// default folder; a new object at every call.
std::unique_ptr<ChatStore> get_chat_store();

// settings.yaml `chat.enabled`: true when the block or the key is absent, else the value's
// truth (false, 0, "", null, [] and {} are false); false when the settings or the block are
// no mapping. Never throws.
bool is_chat_enabled();
bool is_chat_enabled(const Json& settings);

}  // namespace orbelo::workspace::chat
