/*
 * Sends chats, streamed chats and next-action turns to a language-model provider and turns the
 * replies into text, a JSON action or the id of a routing candidate. The client methods that talk
 * to a model first go through provider(), which makes the provider on first use, and record the
 * reported usage in a slot shared by the client's threads. A process-wide client and the current
 * provider id sit together behind one mutex; the free chat() and the default tie-break use that
 * client. Provider errors come back as failed results, whereas an unreadable action reply becomes
 * a finished action and a failed tie-break becomes nothing.
 */
#include "core/llm/llm_client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/prompts.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("llm_client"); }

// Has the shape of a model reply, with done set and no action, so a reply that cannot be decoded
// reads as a finished turn and not as an error.
Json fallback(const std::string& reasoning) {
    return Json{{"done", true}, {"reasoning", reasoning}, {"action", nullptr}};
}

}  // namespace

const std::map<std::string, double>& price_per_m_usd() {
    static const std::map<std::string, double> prices = {{"mistral-small-2603", 0.75}, {"mistral-medium-2604", 3.5}};
    return prices;
}

// ---- the client -------------------------------------------------------------------------------

LLMClient::LLMClient(std::string model, std::string provider_id)
    : model_(model.empty() ? MODEL : std::move(model)), provider_id_(std::move(provider_id)) {}

// The id is read from the provider before the pointer is moved, which holds because provider_id_
// is declared ahead of provider_ in the class. With a null pointer the id is "mistral" and
// provider() makes one later.
LLMClient::LLMClient(std::string model, std::unique_ptr<LLMProvider> provider)
    : model_(model.empty() ? MODEL : std::move(model)),
      provider_id_(provider ? provider->provider_id() : "mistral"),
      provider_(std::move(provider)) {}

// The lock is held while the provider is made, so two threads making their first call share one
// instance. A failure is not kept: the next call tries again. The returned pointer stays owned by
// the client and is valid only as long as the client lives.
Result<LLMProvider*> LLMClient::provider() {
    std::lock_guard lock(provider_mutex_);
    if (!provider_) {
        auto made = get_provider(provider_id_, ProviderOptions{model_});
        if (!made) return tl::unexpected(made.error());
        provider_ = std::move(*made);
    }
    return provider_.get();
}

std::optional<TokenUsage> LLMClient::last_token_usage() const {
    std::lock_guard lock(usage_mutex_);
    return last_usage_;
}

void LLMClient::reset_last_token_usage() { set_usage(std::nullopt); }

void LLMClient::set_usage(const std::optional<TokenUsage>& usage) {
    std::lock_guard lock(usage_mutex_);
    last_usage_ = usage;
}

Result<ChatAnswer> LLMClient::chat(const std::string& user_message, const ChatOptions& options) {
    auto p = provider();
    if (!p) return tl::unexpected(p.error());
    std::vector<LLMMessage> messages;
    // An empty system prompt or image counts as absent, so no empty message is sent.
    if (options.system_prompt && !options.system_prompt->empty())
        messages.push_back(make_message("system", *options.system_prompt));
    if (options.image_base64 && !options.image_base64->empty())
        messages.push_back(make_image_message(user_message, *options.image_base64));
    else
        messages.push_back(make_message("user", user_message));
    auto reply = (*p)->chat(messages, options.model && !options.model->empty() ? *options.model : model_,
                            options.reasoning_effort);
    if (!reply) return tl::unexpected(reply.error());
    // The shared slot may be overwritten by another thread at once, which is why the answer also
    // carries its own usage.
    set_usage(reply->usage);
    return ChatAnswer{reply->content, reply->usage};
}

Status LLMClient::stream_chat(const std::vector<LLMMessage>& messages, const LLMProvider::StreamOptions& options,
                              const StreamSink& sink) {
    auto p = provider();
    if (!p) return tl::unexpected(p.error());
    // The caller's options are const, so the default model is filled in on a copy.
    LLMProvider::StreamOptions o = options;
    if (!o.model || o.model->empty()) o.model = model_;
    return (*p)->stream_chat(messages, o, [&](const LLMStreamEvent& ev) {
        if (json_string(ev, "type") == "usage") {
            // A count that is missing or not a number is taken as 0, so a partial usage event
            // still gets recorded.
            auto num = [&](const char* k) -> long long {
                return ev.contains(k) && ev[k].is_number() ? ev[k].get<long long>() : 0;
            };
            set_usage(TokenUsage::of(num("prompt_tokens"), num("completion_tokens")));
        }
        // The sink's own return value goes back to the provider, for usage events too.
        return sink(ev);
    });
}

std::vector<LLMMessage> build_next_action_messages(const NextActionRequest& request) {
    // An unknown prompt id gives an empty system prompt, not an error. The extra text goes ahead
    // of the prompt.
    std::string system = get_prompt(request.prompt_id).value_or(std::string());
    if (!request.extra_system.empty()) system = request.extra_system + "\n\n" + system;

    std::string user = "OBJECTIF: " + request.user_request + "\n\n";
    if (!request.history.empty()) {
        user += "HISTORIQUE (dernières actions):\n";
        // Keeps the newest steps: with 8 steps and a limit of 5, first is 3 and steps 4 to 8 are
        // shown, numbered 1 to 5. The size test prevents the unsigned subtraction from wrapping
        // when there are fewer steps than the limit.
        const std::size_t first =
            request.history.size() > NEXT_ACTION_HISTORY_STEPS ? request.history.size() - NEXT_ACTION_HISTORY_STEPS : 0;
        for (std::size_t i = first, n = 1; i < request.history.size(); ++i, ++n) {
            const ToolStep& step = request.history[i];
            std::string tool = json_string(step.action, "tool");
            if (tool.empty()) tool = "?";
            std::string result = step.result;
            // Length and cut both go through the UTF-8 helpers, since a cut by bytes could split
            // an accented letter. The "..." comes on top of the limit.
            if (utf8_length(result) > request.history_result_limit)
                result = utf8_truncate(result, request.history_result_limit) + "...";
            user += fmt::format("{}. {} → {}\n", n, tool, result);
        }
        user += "\n";
    }
    if (!request.observation.empty()) {
        std::string obs = request.observation;
        if (utf8_length(obs) > NEXT_ACTION_OBSERVATION_MAX)
            obs = utf8_truncate(obs, NEXT_ACTION_OBSERVATION_MAX) + "\n[...tronqué]";
        user += "OBSERVATION ACTUELLE:\n" + obs + "\n\n";
    }
    user += "Quelle est la PROCHAINE action? (JSON uniquement)";
    return {make_message("system", system), make_message("user", user)};
}

NextAction parse_next_action(const std::string& reply_text) {
    // "{}" then decodes below to an empty object, so an empty reply gives an action without a
    // "done" key, not one of the fallbacks.
    const std::string text = reply_text.empty() ? std::string("{}") : reply_text;
    auto fence = text.find("```json");
    if (fence != std::string::npos) {
        // 7 is the length of the opening "```json". Without a closing fence, as in a reply cut
        // short, the rest of the text is taken as the block.
        const std::size_t inside = fence + 7;
        const std::size_t close = text.find("```", inside);
        const std::string block =
            trim(close == std::string::npos ? text.substr(inside) : text.substr(inside, close - inside));
        auto parsed = parse_json(block);
        // A block that decodes to something other than an object is no action either.
        if (parsed && parsed->is_object()) return *parsed;
        // Once a fence is found its content decides: the brace search below is not tried on a bad
        // block.
        return fallback("JSON invalide: " + utf8_truncate(text, 100));
    }
    // Tries each "{" in turn until one starts a decodable object. In "use {x} then {"done":true}"
    // the first candidate fails to parse and the second is returned. After a failure the search
    // resumes one character further, so an object nested in a broken one can be the result.
    for (auto pos = text.find('{'); pos != std::string::npos; pos = text.find('{', pos + 1)) {
        auto end = json_object_end(text, pos);
        if (!end) continue;
        auto parsed = parse_json(std::string_view(text).substr(pos, *end - pos));
        if (parsed && parsed->is_object()) return *parsed;
    }
    return fallback("Erreur parsing");
}

Result<NextActionAnswer> LLMClient::generate_next_action(const NextActionRequest& request) {
    auto p = provider();
    if (!p) return tl::unexpected(p.error());
    // Without an override this takes the constant MODEL, not the model the client was built with.
    const std::string model =
        request.model_override && !request.model_override->empty() ? *request.model_override : MODEL;
    auto reply = (*p)->chat(build_next_action_messages(request), model, std::nullopt);
    if (!reply) return tl::unexpected(reply.error());
    set_usage(reply->usage);
    return NextActionAnswer{parse_next_action(reply->content), reply->usage};
}

// ---- process-wide client ----------------------------------------------------------------------

namespace {
// Guards both client_slot() and current_provider_id(), which change together; hold it for any
// access to either.
std::mutex& client_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<LLMClient>& client_slot() {
    static std::shared_ptr<LLMClient> client;
    return client;
}
std::string& current_provider_id() {
    static std::string id = "mistral";
    return id;
}
}  // namespace

std::shared_ptr<LLMClient> get_llm_client(const std::string& model, const std::optional<std::string>& provider_id) {
    std::lock_guard lock(client_mutex());
    // Without an id the current provider is kept: after a request for another provider, a plain
    // get_llm_client() returns that same client and does not go back to "mistral".
    const std::string id = provider_id && !provider_id->empty() ? *provider_id : current_provider_id();
    auto& slot = client_slot();
    if (!slot || slot->provider_id() != id) {
        // Callers that still hold the former client keep it alive through their shared pointer. No
        // provider is made here, so a bad provider id shows up only as an error of the first call.
        slot = std::make_shared<LLMClient>(model, id);
        current_provider_id() = id;
    }
    return slot;
}

// ---- usage-reporting helpers ------------------------------------------------------------------

UsageReporter default_usage_reporter() {
    return [](const std::optional<TokenUsage>& usage, const std::string& model, const std::string& source) {
        // A call without usage is still tracked, with absent counts and not zeros.
        std::optional<LlmTokenCounts> counts;
        if (usage) counts = LlmTokenCounts{usage->total_tokens, usage->completion_tokens};
        track_llm_call(counts, model, std::nullopt, Json{{"source", source}});
    };
}

Result<std::string> chat_and_report(LLMClient& client, const UsageReporter& report, const std::string& user_message,
                                    const std::optional<std::string>& system_prompt, const std::string& source) {
    ChatOptions options;
    options.system_prompt = system_prompt;
    auto answer = client.chat(user_message, options);
    if (!answer) return tl::unexpected(answer.error());
    // The answer is already there, so an exception from the reporter is logged and must not lose
    // it.
    try {
        if (report) report(answer->usage, client.model(), source);
    } catch (const std::exception& e) {
        logger()->warn("usage report failed: {}", e.what());
    }
    return answer->text;
}

Result<std::string> chat(const std::string& user_message, const std::optional<std::string>& system_prompt,
                         const std::string& source) {
    // The temporary shared pointer lives until the end of this full expression, so the client
    // survives the call even if another thread replaces it meanwhile.
    return chat_and_report(*get_llm_client(), default_usage_reporter(), user_message, system_prompt, source);
}

// ---- model choice -----------------------------------------------------------------------------

ModelChoice resolve_llm_model(const AgentModelInputs& agent, bool hosted) {
    // Any one of the three is enough. An agent with connectors and an empty tier gets the medium
    // model when hosted, and the default model with "high" otherwise.
    const bool thinking = agent.has_connectors || agent.has_required_categories || agent.llm_tier == "thinking";
    if (thinking && hosted) return {LLMClient::MODEL_MEDIUM, std::nullopt};
    return {LLMClient::MODEL, std::string(thinking ? "high" : "none")};
}

ModelChoice resolve_llm_model(const AgentModelInputs& agent) {
    return resolve_llm_model(agent, is_supabase_configured());
}

// ---- tie-break --------------------------------------------------------------------------------

namespace {
const char* TIEBREAK_SYSTEM =
    "Tu es un routeur pour un assistant vocal. L'utilisateur fait une demande qui est ambiguë "
    "entre plusieurs agents. Choisis l'agent le plus adapté en répondant UNIQUEMENT par son ID, "
    "sur une seule ligne, sans explication, sans guillemets, sans ponctuation.";

// Hyphens and underscores are left out of the set, so an id that starts or ends with one keeps it.
bool strip_char(char c) { return std::string_view("\"'.,;:`*()[]").find(c) != std::string_view::npos; }
}  // namespace

// The returned function refers to `client` without owning it, so the client must outlive it; the
// reporter is held by value.
TiebreakChatFn tiebreak_chat_through(LLMClient& client, UsageReporter report) {
    return [&client, report](const std::string& user, const std::string& system,
                             const std::string& model) -> Result<std::string> {
        // Clears the shared usage first, so that a failed call does not leave the figures of an
        // earlier one.
        client.reset_last_token_usage();
        ChatOptions options;
        options.system_prompt = system;
        options.model = model;
        auto answer = client.chat(user, options);
        if (!answer) return tl::unexpected(answer.error());
        try {
            if (report) report(answer->usage, TIEBREAK_MODEL, "router_tiebreak");
        } catch (const std::exception& e) {
            logger()->warn("usage report failed: {}", e.what());
        }
        return answer->text;
    };
}

std::optional<std::string> tiebreak_with_llm(const std::string& user_input,
                                             const std::vector<TiebreakCandidate>& candidates,
                                             TiebreakChatFn llm_chat_fn) {
    // With no candidate or a single one there is nothing to settle, so the model is not called.
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.front().id;

    std::string lines;
    std::vector<std::string> ids;
    for (const auto& c : candidates) {
        // An empty id would be found at position 0 of any answer in the search below, and so would
        // win.
        if (c.id.empty()) continue;
        lines += "- " + c.id + " : " + c.name + " — " + c.description + "\n";
        ids.push_back(c.id);
    }
    const std::string user = "DEMANDE :\n" + user_input + "\n\nAGENTS CANDIDATS :\n" + lines +
                             "\nRéponds UNIQUEMENT par l'ID exact de l'agent le plus adapté.";

    Result<std::string> reply = fail(ErrorKind::internal, "");
    try {
        if (!llm_chat_fn) llm_chat_fn = tiebreak_chat_through(*get_llm_client(), default_usage_reporter());
        reply = llm_chat_fn(user, TIEBREAK_SYSTEM, TIEBREAK_MODEL);
    } catch (const std::exception& e) {
        // An exception becomes a failed result, so both kinds of failure take the same exit below.
        reply = fail(ErrorKind::internal, e.what());
    }
    if (!reply) {
        logger()->warn("LLM tiebreak failed: {}", reply.error().message);
        return std::nullopt;
    }
    std::string text = trim(*reply);
    if (text.empty()) return std::nullopt;
    // Only the first line counts, and wrapping punctuation is peeled off both ends: "`notes`."
    // followed by an explanation gives "notes". A line of punctuation alone becomes empty and
    // matches no id.
    std::string answer = trim(text.substr(0, text.find('\n')));
    while (!answer.empty() && strip_char(answer.front())) answer.erase(answer.begin());
    while (!answer.empty() && strip_char(answer.back())) answer.pop_back();

    // The exact comparison respects case and comes first, so ids that differ only in case can
    // still be told apart; the search below folds case.
    for (const auto& id : ids) {
        if (answer == id) {
            logger()->info("LLM tiebreak picked: {} (from {} candidates)", id, candidates.size());
            return id;
        }
    }
    // Ids named inside a sentence: the earliest occurrence wins (the longer id at a tie).
    const std::string folded = utf8_lower(answer);
    std::vector<std::pair<std::size_t, std::string>> matches;
    for (const auto& id : ids) {
        auto pos = folded.find(utf8_lower(id));
        if (pos != std::string::npos) matches.emplace_back(pos, id);
    }
    if (!matches.empty()) {
        // For "use notes-pro, not mail" with ids mail, notes and notes-pro, the positions are 19,
        // 4 and 4: notes-pro wins over notes by length. The stable sort keeps candidate order when
        // position and length are both equal.
        std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return a.second.size() > b.second.size();
        });
        if (matches.size() == 1)
            logger()->info("LLM tiebreak picked (fuzzy): {}", matches.front().second);
        else
            logger()->info("LLM tiebreak picked (fuzzy, first-of-{}): {}", matches.size(), matches.front().second);
        return matches.front().second;
    }
    std::string valid;
    for (const auto& id : ids) valid += (valid.empty() ? "" : ", ") + id;
    logger()->warn("LLM tiebreak returned invalid id '{}' (valid: {})", answer, valid);
    return std::nullopt;
}

}  // namespace orbelo
