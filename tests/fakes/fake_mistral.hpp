#pragma once
// A fake of the Mistral AI API on FakeHttpServer: models, transcriptions, chat completions
// (plain and streamed, with tool calls and usage), embeddings, agents and conversations.
// Answers are the service's own shapes; each endpoint answers scripted replies first (chosen
// statuses with Retry-After, delays), then a default. Every request is recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

using FakeJson = nlohmann::ordered_json;

inline constexpr const char* FAKE_MISTRAL_KEY = "test-mistral-key-0123456789";

// One part of a multipart form as received.
struct FakeFormPart {
    std::string content;
    std::string filename;
    std::string content_type;
};
using FakeForm = std::multimap<std::string, FakeFormPart>;

// One request as the fake served it: when its headers had been read, when its handler started
// (once the body was read and parsed) and when its answer was ready; from the first to the
// last is the fake's own answer time, delays included.
struct FakeServed {
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point arrived;
    std::optional<std::chrono::steady_clock::time_point> answered;
};

struct FakeReply {
    int status = 200;
    // Answer body. For chat: a chat.completion object (streamed requests get it as chunks), or
    // for a streamed request {"pieces": [{"text": "data: ...\n\n", "wait_ms": 0}, ...],
    // "cut": false}: each piece written as it stands after its wait, then the end of the body,
    // or with `cut` the connection closed without it. Null: the endpoint's default answer.
    FakeJson body;
    std::map<std::string, std::string> headers;  // e.g. {"Retry-After", "3"}
    std::chrono::milliseconds delay{0};          // before the answer (cut short by stop())
};

class FakeMistral {
public:
    enum class Endpoint { models, chat, transcriptions, embeddings, agents, conversations };

    explicit FakeMistral(std::string api_key = FAKE_MISTRAL_KEY);
    ~FakeMistral();
    FakeMistral(const FakeMistral&) = delete;
    FakeMistral& operator=(const FakeMistral&) = delete;

    void start();
    void stop();
    std::string url() const { return http_.url(); }
    int port() const { return http_.port(); }
    const std::string& api_key() const { return api_key_; }

    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests() { http_.clear_requests(); }

    // Scripted replies, answered in order before the defaults.
    void push(Endpoint endpoint, FakeReply reply);
    // Given only to a request whose body holds `when`; the other requests pass it by.
    void push_when(Endpoint endpoint, std::string when, FakeReply reply);
    void push_error(Endpoint endpoint, int status, const std::string& message,
                    std::optional<std::string> retry_after = std::nullopt);
    void push_chat_text(const std::string& content, int prompt_tokens = 12, int completion_tokens = 7);
    // One tool call (arguments as an object; sent as JSON text like the service does).
    void push_chat_tool_call(const std::string& name, const FakeJson& arguments, const std::string& id = "call_1");
    // A delay before every answer of an endpoint (scripted delays add to it).
    void set_delay(Endpoint endpoint, std::chrono::milliseconds delay);

    void set_transcription_text(std::string text);
    // The forms of the transcription requests, in order (multipart bodies are not kept in
    // the recorded requests).
    std::vector<FakeForm> transcription_forms() const;
    void set_default_chat_text(std::string text);
    // Agents created so far (id -> model); an unknown id answers 404 in conversations.
    std::map<std::string, std::string> agents() const;
    void forget_agents();

    // Builders of the service's answers.
    static FakeJson chat_completion(const std::string& content, const FakeJson& tool_calls, int prompt_tokens,
                                    int completion_tokens, const std::string& model = "mistral-small-2603");
    static std::vector<FakeJson> stream_chunks(const FakeJson& completion);
    // A deterministic unit vector of 1024 numbers for a text.
    static std::vector<double> embedding_for(const std::string& text);

    // Requests of an endpoint in arrival order, the ones still being answered included.
    std::vector<FakeServed> served(Endpoint endpoint) const;
    // Until `count` requests of an endpoint have arrived (answered or not); false after `bound`.
    bool wait_for_arrivals(Endpoint endpoint, std::size_t count, std::chrono::milliseconds bound);

    // Control routes under /__fake/ (for tests in other languages): POST /__fake/push with
    // {"endpoint": "chat", "status": 429, "body": {...}, "headers": {...}, "delay_ms": 0,
    // "when": "text the request's body must hold"}; GET /__fake/requests; GET
    // /__fake/transcriptions (the transcription forms, file contents in base64).
    void enable_control_routes();

private:
    std::optional<FakeReply> next_reply(Endpoint endpoint, const std::string& body);
    bool authorised(const httplib::Request& req, httplib::Response& res) const;
    bool wait(std::chrono::milliseconds delay);
    void answer(httplib::Response& res, const FakeReply& reply);
    void routes();

    std::string api_key_;
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    struct Scripted {
        std::string when;  // empty: the next request
        FakeReply reply;
    };
    std::map<Endpoint, std::deque<Scripted>> scripted_;
    std::map<Endpoint, std::chrono::milliseconds> delays_;
    std::map<Endpoint, std::vector<FakeServed>> served_;
    std::condition_variable arrival_cv_;
    std::map<std::string, std::string> agents_;
    std::vector<FakeForm> forms_;
    std::string transcription_text_ = "Bonjour, ceci est une transcription de test.";
    std::string default_chat_text_ = "Réponse de test.";
    int next_id_ = 1;
};

}  // namespace orbelo::test
