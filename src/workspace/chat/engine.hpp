#pragma once
// One chat turn, reported as an ordered sequence of stream events: the user's message stored,
// the model streamed with the delegated tools (at most MAX_TOOL_ITERATIONS rounds), pauses
// for a write confirmation or for a script's input, documents cut out and saved, the answer
// stored and a new conversation named. The same engine resumes paused turns and runs a
// project's script without the model. It never throws into its caller: failures become
// "error" events.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "workspace/chat/artifact_parser.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/chat/delegator.hpp"
#include "workspace/chat/history.hpp"
#include "workspace/chat/records.hpp"

namespace orbelo::workspace::chat {

inline constexpr int MAX_TOOL_ITERATIONS = 5;
inline constexpr std::size_t MAX_TOOL_RESULT_CHARS = 6000;
inline constexpr std::size_t TOOL_SNIPPET_CHARS = 500;
inline constexpr const char* REDACTED = "[REDACTED]";
inline constexpr const char* UNKNOWN_CONVERSATION = "Conversation introuvable";

// Streaming delegation of a script run.
inline constexpr std::chrono::milliseconds DELEGATE_POLL{5000};
inline constexpr std::chrono::milliseconds DELEGATE_DEADLINE{600000};
inline constexpr std::chrono::milliseconds DELEGATE_JOIN{5000};

// The answer of a turn is kept as it streams (ChatStore::append_answer_draft): at most one
// write per period, plus one at each finished document.
inline constexpr std::chrono::milliseconds ANSWER_DRAFT_PERIOD{1000};

// Receives each event as it is made; false when nobody reads any more (the turn then stops).
using EventSink = std::function<bool(const StreamEvent&)>;
// Asked while the turn waits (on the model, between tools); true once nobody reads any more.
using StopCheck = std::function<bool()>;

// The arguments with the value of every sensitive key replaced, in objects at any depth,
// lists included.
Json redact_arguments(const Json& arguments);
// False for the resume object of a paused turn whose kept arguments are gone (the program
// restarted since, or they were used): that card can no longer be answered.
bool resume_still_valid(const Json& resume);
// The outcome text cut at MAX_TOOL_RESULT_CHARS characters, with the truncation line.
std::string cut_tool_result(const std::string& text);
// The heuristic title of a first message.
std::string heuristic_title(const std::string& text);
// "lundi 14 decembre 2026".
std::string french_date(const std::tm& local);
// The confirmation asked before a write without a text of its own: who writes, the tool and
// its arguments (as shown, sensitive values redacted), one line each.
std::string write_confirmation_text(const std::string& who, const std::string& tool_name, const Json& arguments);

struct ChatEngineDeps {
    SummaryStream stream;                                                      // default: process LLM client
    std::function<std::optional<Project>(const std::string& id)> get_project;  // default: project store
    std::function<std::optional<fs::path>(const std::string& id)> script_path;
    // The saved document's id, or nothing (feature off or failure).
    std::function<std::optional<std::string>(const std::string& title, const std::string& content,
                                             const std::string& fmt, const std::string& conversation_id)>
        save_artifact;
    // "- \"name\" (type kind, id id)" lines of the templates found.
    std::function<std::vector<std::string>(const std::vector<std::string>& ids)> template_lines;
    std::function<void(const Json& usage)> usage;  // default: report_chat_usage
    std::function<std::tm()> now_local;
    std::function<bool()> summarize_logs;  // settings miniapp.summarize_run_logs
    std::chrono::milliseconds delegate_poll = DELEGATE_POLL;
    std::chrono::milliseconds delegate_deadline = DELEGATE_DEADLINE;
    std::chrono::milliseconds draft_period = ANSWER_DRAFT_PERIOD;
    bool keep_drafts = true;  // false: the answer is written only at the end of the turn
};

struct SendRequest {
    std::string conversation_id;
    std::string content;
    Json attachments;  // accepted and ignored
    std::vector<std::string> images;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<Json> form_response;
    bool web_search = false;
};

class ChatEngine {
public:
    ChatEngine(std::shared_ptr<ChatStore> store, std::shared_ptr<AgentDelegatorProtocol> delegator,
               ChatEngineDeps deps = {});

    // A turn whose reader leaves (the sink refuses an event, or `stopped` says so) ends where it
    // is and keeps what was answered, marked interrupted.
    void send(const SendRequest& request, const EventSink& sink, const StopCheck& stopped = {});
    void run_script(const std::string& conversation_id, const std::optional<std::string>& script_ref,
                    const EventSink& sink);

    // The system prompt of a turn.
    std::string system_prompt(const std::optional<Project>& project, bool web_search,
                              const std::optional<std::string>& summary);

private:
    struct Turn;
    enum class LoopEnd { answered, paused };
    void run_turn(const SendRequest& request, const EventSink& sink, const StopCheck& stopped);
    // The stages of a turn: the conversation, the user's message and the tools; the prompt
    // and the history window; the model rounds with their tool calls; a pause for the user;
    // the documents cut out of the answer; the answer stored (or what came before the reader
    // left).
    bool open_turn(Turn& turn);
    void build_prompt(Turn& turn);
    LoopEnd tool_loop(Turn& turn);
    bool model_round(Turn& turn, const std::vector<ToolSchema>& with_tools, std::vector<Json>& calls);
    LoopEnd run_tool_call(Turn& turn, const Json& call);
    void pause_for_confirmation(Turn& turn, const std::string& name, const Json& args, const std::string& label);
    void pause(Turn& turn, Json form, bool confirm);
    void document_events(Turn& turn, const std::vector<ParserEvent>& events);
    std::optional<std::string> keep_document(Turn& turn);
    void keep_open_document(Turn& turn);
    Json answer_metadata(const Turn& turn) const;
    void store_answer(Turn& turn);
    void store_interrupted(Turn& turn);
    // The turn's answer so far, appended to its draft when the period has passed (or `now`).
    void keep_draft(Turn& turn, bool now);
    void drop_draft(Turn& turn);
    // Names a first exchange unless the user named it meanwhile; true when renamed.
    bool name_conversation(Turn& turn, const std::string& title);
    void resume_confirmation(const std::string& conversation_id, const Json& form_response, const EventSink& sink);
    void resume_form(const std::string& conversation_id, const Json& form_response, const EventSink& sink);
    std::optional<Project> project_of(const std::optional<ChatConversation>& conversation);
    std::string make_title(const std::string& text);
    void log_summary(const std::vector<std::string>& logs, const std::string& content, const EventSink& sink);

    std::shared_ptr<ChatStore> store_;
    std::shared_ptr<AgentDelegatorProtocol> delegator_;
    ChatEngineDeps deps_;
};

}  // namespace orbelo::workspace::chat
