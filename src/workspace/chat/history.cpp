/*
 * Splits a conversation's history into the recent messages a prompt can carry and an older prefix
 * that is replaced by a model-written summary. Eligible messages go through the window split
 * first; its overflow is then passed to the summary resolver, which reads the summary kept in the
 * conversation's agent context, has the model extend it when enough new text has piled up, and
 * writes it back. Coverage is a count from the start of the overflow, so successive calls must
 * pass lists filtered and ordered the same way. Token usage reported by the stream goes to the
 * account tracker unless the caller supplies its own handler.
 */
#include "workspace/chat/history.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/llm_client.hpp"
#include "workspace/chat/text_rules.hpp"
#include "workspace/projects/project.hpp"

namespace orbelo::workspace::chat {

namespace {

auto logger() { return get_logger("chat"); }

// A missing key or null gives an empty string, and a non-string value becomes compact JSON. The
// replace handler matters: by default, dump throws on invalid UTF-8.
std::string text_value(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

SummaryStream default_stream() {
    return [](const std::vector<LLMMessage>& messages, const LLMProvider::StreamOptions& options,
              const StreamSink& sink) { return get_llm_client()->stream_chat(messages, options, sink); };
}

}  // namespace

// Counts characters rather than bytes, so accented text is not overestimated. Ten characters give
// 10 / 4 + 1 = 3, and an empty text still costs 1.
long long estimate_tokens(std::string_view text) { return static_cast<long long>(utf8_length(text) / 4) + 1; }

std::vector<ChatMessage> eligible_history(const std::vector<ChatMessage>& messages) {
    std::vector<ChatMessage> out;
    for (const auto& m : messages)
        if ((m.role == Role::user || m.role == Role::assistant) && !is_blank(m.content)) out.push_back(m);
    return out;
}

// Walks back from the newest message, so the window is a contiguous suffix and the overflow the
// prefix before it; together they hold every input message in its original order.
HistoryWindow history_window(const std::vector<ChatMessage>& eligible) {
    const std::size_t n = eligible.size();
    const std::size_t keep = std::min(HISTORY_KEEP_RECENT, n);
    std::size_t taken = 0;
    long long total = 0;
    for (std::size_t i = n; i > 0; --i) {
        if (taken >= HISTORY_MAX_MESSAGES) break;
        const long long estimate = estimate_tokens(eligible[i - 1].content);
        // The newest `keep` messages are taken whatever their size, though their estimates still
        // count towards the total. Past them, the first message that would exceed the budget ends
        // the walk, even if an older one would fit.
        if (taken >= keep && total + estimate > HISTORY_TOKEN_BUDGET) break;
        ++taken;
        total += estimate;
    }
    HistoryWindow w;
    const auto split = eligible.begin() + static_cast<std::ptrdiff_t>(n - taken);
    w.overflow.assign(eligible.begin(), split);
    w.window.assign(split, eligible.end());
    return w;
}

std::string summary_input(const std::string& previous_text, const std::vector<ChatMessage>& uncovered) {
    // Only the newest SUMMARY_INPUT_MESSAGES are shown to the model; the subtraction is guarded
    // because the sizes are unsigned.
    const std::size_t first = uncovered.size() > SUMMARY_INPUT_MESSAGES ? uncovered.size() - SUMMARY_INPUT_MESSAGES : 0;
    std::string lines;
    auto add = [&](const std::string& line) {
        if (!lines.empty()) lines += '\n';
        lines += line;
    };
    for (std::size_t i = first; i < uncovered.size(); ++i) {
        const ChatMessage& m = uncovered[i];
        add(std::string(to_string(m.role)) + ": " + utf8_truncate(m.content, SUMMARY_MESSAGE_CUT));
        if (m.role != Role::assistant) continue;
        auto calls = m.metadata.find("tool_calls");
        if (calls == m.metadata.end() || !calls->is_array()) continue;
        for (const auto& entry : *calls) {
            if (!entry.is_object()) continue;
            // A missing or non-boolean "ok" counts as a failure, so malformed metadata neither
            // throws nor passes for success.
            const bool ok = entry.contains("ok") && entry["ok"].is_boolean() && entry["ok"].get<bool>();
            add("  [outils : " + text_value(entry, "name") + " (" + (ok ? "ok" : "échec") + ") — " +
                text_value(entry, "result_snippet") + "]");
        }
    }
    return "RÉSUMÉ PRÉCÉDENT :\n" + (previous_text.empty() ? std::string("(aucun)") : previous_text) +
           "\n\nNOUVEAUX ÉCHANGES :\n" + lines;
}

Result<std::string> summarize_history(const std::string& previous_text, const std::vector<ChatMessage>& uncovered,
                                      const SummaryDeps& deps) {
    const workspace::ResolvedModel model = workspace::resolve_model(std::string("small"), std::nullopt);
    LLMProvider::StreamOptions options;
    options.model = model.model;
    options.reasoning_effort = model.reasoning_effort;
    const std::vector<LLMMessage> messages{make_message("system", SUMMARY_SYSTEM_PROMPT),
                                           make_message("user", summary_input(previous_text, uncovered))};
    std::string text;
    auto usage = deps.usage ? deps.usage : report_chat_usage;
    const StreamSink sink = [&](const LLMStreamEvent& item) {
        const std::string type = json_string(item, "type");
        if (type == "text")
            text += json_string(item, "delta");
        else if (type == "usage")
            usage(item);
        return true;
    };
    const SummaryStream stream = deps.stream ? deps.stream : default_stream();
    // Text received before a stream error is dropped, so a partial summary never reaches the
    // caller.
    if (auto streamed = stream(messages, options, sink); !streamed) return tl::unexpected(streamed.error());
    return strip_space(text);
}

std::optional<std::string> resolve_context_summary(ChatStore& store, const std::string& conversation_id,
                                                   const std::vector<ChatMessage>& overflow, const SummaryDeps& deps) {
    // Declared outside the try block so that the handler can still fall back on whatever was
    // loaded before the exception.
    ContextSummary current;
    auto stored = [&]() -> std::optional<std::string> {
        if (current.text.empty()) return std::nullopt;
        return current.text;
    };
    try {
        if (auto conversation = store.get_conversation(conversation_id)) {
            auto it = conversation->agent_context.find(CONTEXT_SUMMARY_KEY);
            if (it != conversation->agent_context.end()) current = ContextSummary::from_json(*it);
        }
        // Capped at the overflow size, which may have shrunk, to keep the iterator below within
        // range. With 10 covered and 14 in overflow, the last 4 are uncovered; with only 8 in
        // overflow, none are.
        const std::size_t covered = static_cast<std::size_t>(
            std::min<long long>(current.covers_count, static_cast<long long>(overflow.size())));
        const std::vector<ChatMessage> uncovered(overflow.begin() + static_cast<std::ptrdiff_t>(covered),
                                                 overflow.end());
        if (uncovered.empty()) return stored();
        long long tokens = 0;
        for (const auto& m : uncovered) tokens += estimate_tokens(m.content);
        // A small backlog keeps the existing summary and saves a model call. Without one, the
        // first summary is made however few tokens are waiting.
        if (tokens < SUMMARY_TRIGGER_TOKENS && !current.text.empty()) return current.text;

        auto fresh = summarize_history(current.text, uncovered, deps);
        if (!fresh) {
            logger()->warn("Résumé de la conversation {} non rafraîchi: {}", conversation_id, fresh.error().message);
            return stored();
        }
        ContextSummary next;
        next.text = *fresh;
        // Marks the whole overflow as covered, so the next call starts with the messages that
        // enter it later.
        next.covers_count = static_cast<long long>(overflow.size());
        next.updated_at = deps.now ? deps.now() : now_iso_utc();
        if (auto written = store.update_agent_context(conversation_id, Json{{CONTEXT_SUMMARY_KEY, next.to_json()}});
            !written) {
            logger()->warn("Résumé de la conversation {} non enregistré: {}", conversation_id, written.error().message);
            // The new text is discarded when it could not be saved; the turn uses the previous
            // summary, if there is one.
            return stored();
        }
        return next.text;
    } catch (const std::exception& e) {
        logger()->warn("Résumé de la conversation {}: {}", conversation_id, e.what());
        return stored();
    }
}

void report_chat_usage(const Json& usage) {
    const long long prompt = json_int(usage, "prompt_tokens", 0);
    const long long completion = json_int(usage, "completion_tokens", 0);
    if (prompt + completion <= 0) return;
    std::optional<std::string> model;
    if (auto m = json_string(usage, "model"); !m.empty()) model = m;
    try {
        // The first count is the total and the second the completion share: 100 prompt and 20
        // completion tokens are sent as {120, 20}. Exceptions are only logged, so failed
        // accounting does not interrupt the stream that reported the usage.
        track_llm_call(LlmTokenCounts{prompt + completion, completion}, model);
    } catch (const std::exception& e) {
        logger()->warn("Usage non rapporté: {}", e.what());
    }
}

}  // namespace orbelo::workspace::chat
