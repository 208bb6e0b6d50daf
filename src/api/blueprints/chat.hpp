#pragma once
// The chat route group: the chat page, the conversations API, the streamed turns and script
// runs (server-sent events over a chunked body), uploads for script form fields with audio and
// video recompressed for speech-to-text, and dictation. Registered only when the chat is on at
// start-up; every route answers 404 once it is switched off. The process-wide stream cap keeps
// parallel tabs from multiplying concurrent model calls.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/chat/delegator.hpp"
#include "workspace/chat/engine.hpp"
#include "workspace/chat/records.hpp"

namespace orbelo::api {

class App;

inline constexpr int DEFAULT_CHAT_STREAM_CAP = 2;
inline constexpr const char* CHAT_BUSY_MESSAGE = "Trop de conversations en cours. Réessaie dans un instant.";
// How often a stream waiting on the model looks whether its client is still there.
inline constexpr std::chrono::milliseconds CHAT_CLIENT_CHECK_PERIOD{100};

// settings `chat.max_concurrent` as a whole number; 2 when absent, not a number, 0 or less.
int chat_stream_cap_from(const Json& settings);

// A counting semaphore taken without waiting; never grows past its initial count.
class ChatStreamCap {
public:
    explicit ChatStreamCap(int slots) : slots_(slots), free_(slots) {}
    bool acquire();
    // A release beyond the slots taken is ignored.
    void release();
    int slots() const { return slots_; }

private:
    std::mutex mutex_;
    int slots_;
    int free_;
};

// The process's cap, made at the first stream from the settings of that moment.
ChatStreamCap& chat_stream_cap();

// What a chat request builds; unset members take the process's own.
struct ChatRouteServices {
    std::function<std::shared_ptr<workspace::chat::ChatStore>()> store;
    std::function<std::shared_ptr<workspace::chat::AgentDelegatorProtocol>()> delegator;
    workspace::chat::ChatEngineDeps engine;
};
void set_chat_route_services(ChatRouteServices services);

// The JSON bodies of the group, read leniently (anything but an object counts as an empty object)
// and checked field by field in this order; a refusal is invalid_input with its French text.

// POST /api/chat/conversations: a title (trimmed; not text or blank for the default one), 200
// characters at most, no control character.
struct NewConversation {
    std::string title = workspace::chat::DEFAULT_CONVERSATION_TITLE;
};
Result<NewConversation> parse_new_conversation(const Json& body);

// PATCH /api/chat/conversations/<id>: the fields the body names, one at least ("Titre requis"):
// the project, a text naming one that exists or null to detach it; the title, as on creation
// but never blank.
struct ConversationChange {
    std::optional<std::optional<std::string>> project_id;
    std::optional<std::string> title;
};
Result<ConversationChange> parse_conversation_change(const Json& body,
                                                     const std::function<bool(const std::string&)>& project_exists);

// POST /api/chat/conversations/<id>/messages: a content (trimmed, 50000 characters at most;
// required unless a form response, an object naming its tool and inputs, is given), a model
// (small or medium), up to four base64 images of 5 MiB, `thinking` and `web_search`. The
// conversation id is the route's to set.
Result<workspace::chat::SendRequest> parse_message(const Json& body);

// POST /api/chat/conversations/<id>/run-script: the script to run when its reference is text.
struct ScriptRun {
    std::optional<std::string> script_ref;
};
Result<ScriptRun> parse_script_run(const Json& body);

void register_chat_routes(App& app);
// After the security headers: streams say "no-cache" (nothing is stored anyway), and the chat
// page may use its own microphone for dictation.
void adjust_chat_headers(App& app);

}  // namespace orbelo::api
