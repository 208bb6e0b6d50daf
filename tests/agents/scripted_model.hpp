/*
 * Plays back a fixed conversation in place of a language model, so that a test decides what an
 * agent run is told at each turn. A test builds a queue of turns, usually with the two JSON
 * helpers at the end, and hands it to the provider; each chat call then takes one turn from the
 * front and records what it was sent. The recorded lists are public, for checks after the run.
 */
#pragma once
// A model for the agent engine's tests: each turn answers the next scripted reply.
#include <deque>
#include <mutex>

#include "core/llm/llm_provider.hpp"

namespace orbelo::test {

// A model that answers each turn from a script: reply text and the usage it reports.
class ScriptedProvider : public LLMProvider {
public:
    struct Turn {
        std::string reply;
        TokenUsage usage = TokenUsage::of(100, 20);
    };
    explicit ScriptedProvider(std::deque<Turn> turns) : turns_(std::move(turns)) {}
    std::string name() const override { return "scripted"; }
    std::string provider_id() const override { return "mistral"; }
    bool is_available() override { return true; }
    Result<LLMResponse> chat(const std::vector<LLMMessage>& messages, const std::optional<std::string>& model,
                             const std::optional<std::string>&) override {
        // The lock covers the recorded lists and the queue together, so entry n of each list
        // belongs to the same call.
        std::lock_guard lock(mutex_);
        models.push_back(model.value_or(""));
        // With a single message, the first and the last are the same one and both lists receive
        // it.
        systems.push_back(messages.empty() ? Json() : messages.front());
        users.push_back(messages.empty() ? Json() : messages.back());
        // Once the script is used up, the reply says the work is done, so a run that asks for more
        // turns than were written is told to finish.
        if (turns_.empty()) return LLMResponse{R"({"done": true, "response": "fin"})", {}, {}, TokenUsage::of(1, 1)};
        Turn t = turns_.front();
        turns_.pop_front();
        return LLMResponse{t.reply, {}, {}, t.usage};
    }
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>&, const std::vector<ToolSchema>&,
                                        const std::optional<std::string>&, const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
        return fail(ErrorKind::unavailable, "non");
    }
    std::vector<std::string> models;
    std::vector<Json> systems;
    std::vector<Json> users;

private:
    std::mutex mutex_;
    std::deque<Turn> turns_;
};

inline std::string call(const std::string& tool, const Json& params = Json::object()) {
    return Json{{"reasoning", "r"}, {"action", {{"tool", tool}, {"params", params}}}, {"done", false}}.dump();
}
inline std::string done(const std::string& response) {
    return Json{{"reasoning", "fini"}, {"action", nullptr}, {"done", true}, {"response", response}}.dump();
}

}  // namespace orbelo::test
