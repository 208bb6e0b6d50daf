#pragma once
// What a chat turn sends of a long conversation: the newest messages word for word (the
// window, bounded in messages and estimated tokens), and a rolling summary of the older ones
// kept in the conversation's context, refreshed by one small-model call only when enough new
// older material has piled up.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/llm/llm_types.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/chat/records.hpp"

namespace orbelo::workspace::chat {

inline constexpr long long HISTORY_TOKEN_BUDGET = 6000;
inline constexpr std::size_t HISTORY_KEEP_RECENT = 4;
inline constexpr std::size_t HISTORY_MAX_MESSAGES = 20;
inline constexpr long long SUMMARY_TRIGGER_TOKENS = 1500;
inline constexpr std::size_t SUMMARY_INPUT_MESSAGES = 40;
inline constexpr std::size_t SUMMARY_MESSAGE_CUT = 1500;

inline constexpr const char* SUMMARY_SYSTEM_PROMPT =
    "Tu tiens le résumé courant d'une conversation entre un utilisateur et un assistant. Fusionne le "
    "résumé précédent (s'il existe) et les nouveaux échanges en un résumé unique de 250 mots maximum, en "
    "français. Conserve : les faits et chiffres établis, les décisions prises, les préférences exprimées "
    "par l'utilisateur, les données importantes rapportées par les outils (e-mails lus, résultats de "
    "recherche), les documents/artefacts créés (titres), et les questions restées ouvertes. Ne commente "
    "pas, ne t'adresse à personne : produis uniquement le résumé.";

// Characters (code points) divided by 4, rounded down, plus 1.
long long estimate_tokens(std::string_view text);

// The messages the model may see: user and assistant messages whose content is not blank, in
// stored order.
std::vector<ChatMessage> eligible_history(const std::vector<ChatMessage>& messages);

struct HistoryWindow {
    std::vector<ChatMessage> window;    // oldest first
    std::vector<ChatMessage> overflow;  // every eligible message older than the window
};
// From the newest backwards: at most 20 messages, and no further once a message would bring
// the estimate above 6000 with the 4 newest already taken (those are always taken).
HistoryWindow history_window(const std::vector<ChatMessage>& eligible);

// One streamed model call: (messages, options, sink), as LLMClient::stream_chat.
using SummaryStream =
    std::function<Status(const std::vector<LLMMessage>&, const LLMProvider::StreamOptions&, const StreamSink&)>;

struct SummaryDeps {
    SummaryStream stream;                          // default: the process's LLM client
    std::function<void(const Json& usage)> usage;  // each usage item; default: track_llm_call
    std::function<std::string()> now;              // default: now_iso_utc
};

// The summarizer's user message for the previous text and the uncovered messages (only the last
// 40 are read, each cut at 1500 characters, with a line per tool call below an assistant
// message).
std::string summary_input(const std::string& previous_text, const std::vector<ChatMessage>& uncovered);

// A new summary text: one call on the small model without tools, the pieces joined and trimmed.
Result<std::string> summarize_history(const std::string& previous_text, const std::vector<ChatMessage>& uncovered,
                                      const SummaryDeps& deps = {});

// The summary text to give the model for this overflow, or nothing; refreshes the stored
// summary when nothing is stored yet or at least 1500 estimated tokens are uncovered. Never
// fails: a failure is logged and the stored text (or nothing) is given.
std::optional<std::string> resolve_context_summary(ChatStore& store, const std::string& conversation_id,
                                                   const std::vector<ChatMessage>& overflow,
                                                   const SummaryDeps& deps = {});

// The usage row of one LLM usage item ({prompt_tokens, completion_tokens, model}): nothing
// when it counts no token, else "llm_tokens" (and "medium_tokens" for the medium model) for a
// signed-in user of the hosted backend.
void report_chat_usage(const Json& usage);

}  // namespace orbelo::workspace::chat
