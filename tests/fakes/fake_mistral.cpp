/*
 * Imitates the Mistral HTTP API in memory: models, chat, transcriptions, embeddings, agents and
 * conversations. Requests to these endpoints, except agent deletion, pass through one frame that
 * checks the key, logs the arrival, takes a scripted reply if one matches, waits out the delay,
 * then sends that reply or runs the endpoint's default. Tests queue replies with the push methods,
 * or over HTTP once the control routes are enabled. Agents created by one route are looked up by
 * the conversations route. One mutex guards the scripts, delays, logs and agents, and stopping
 * wakes delayed handlers before the server's thread is joined.
 */
#include "fakes/fake_mistral.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>

namespace orbelo::test {

namespace {

using Endpoint = FakeMistral::Endpoint;

// The keys param and code are present with a null value, not left out, so clients meet the full
// error shape.
FakeJson error_body(const std::string& message, const std::string& type = "invalid_request_error") {
    return FakeJson{{"object", "error"}, {"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
}

// Encodes three bytes as four characters and pads the end with '=': "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==". Empty input gives empty text.
std::string base64(const std::string& bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing the bound as i + 2 < size avoids the unsigned wrap that size() - 2 would have for
    // inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
    }
    // One or two bytes remain. For "Ma", v is 0x4D6100 and its six-bit groups are 19, 22 and 4,
    // giving "TWE" and one '='. For a single byte the third character is padding too.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

void send_json(httplib::Response& res, int status, const FakeJson& body) {
    res.status = status;
    // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump() would
    // throw when a reply echoes bytes that are not text.
    res.set_content(body.dump(-1, ' ', false, FakeJson::error_handler_t::replace), "application/json");
}

// Malformed JSON and an empty body both come back as nullopt. A valid body may still be an array
// or a scalar, so callers test is_object() before reading keys.
std::optional<FakeJson> json_of(const httplib::Request& req) {
    try {
        return FakeJson::parse(req.body);
    } catch (...) {
        return std::nullopt;
    }
}

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// UTC time in whole seconds; the six decimals are literal zeros. gmtime_r fills a local buffer,
// which matters because several server threads may call this at once.
std::string iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
}

// Maps the names used by the push control route. The match is exact and case-sensitive, and an
// unknown name gives nullopt.
std::optional<Endpoint> endpoint_named(const std::string& name) {
    static const std::map<std::string, Endpoint> names = {{"models", Endpoint::models},
                                                          {"chat", Endpoint::chat},
                                                          {"transcriptions", Endpoint::transcriptions},
                                                          {"embeddings", Endpoint::embeddings},
                                                          {"agents", Endpoint::agents},
                                                          {"conversations", Endpoint::conversations}};
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// The routes are registered here so that they are in place before start() lets the server accept
// connections.
FakeMistral::FakeMistral(std::string api_key) : api_key_(std::move(api_key)) { routes(); }

// The server has to stop first: its handlers use the mutex, queues and logs that are destroyed
// after this body.
FakeMistral::~FakeMistral() { stop(); }

void FakeMistral::start() {
    {
        std::lock_guard lock(mutex_);
        // Clears the flag left by an earlier stop(); otherwise wait() would report stopping and
        // handlers would answer 503.
        stopping_ = false;
    }
    http_.start();
}

// Order matters: the flag is set under the mutex, then sleepers are woken, then the server is
// joined. Joining first would have to sit out the delays still running, and joining with the mutex
// held would deadlock with a handler that needs it.
void FakeMistral::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    http_.stop();
}

// Filters a copy of the server's record by exact path, without the query. A request enters that
// record when its answer is about to be written, so one still being delayed is not found here;
// served() shows it earlier.
std::vector<RecordedRequest> FakeMistral::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http_.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeMistral::push(Endpoint endpoint, FakeReply reply) { push_when(endpoint, "", std::move(reply)); }

// Queues a reply for a request whose raw body contains the text `when`; an empty text matches any
// body. The reply is used once, by next_reply().
void FakeMistral::push_when(Endpoint endpoint, std::string when, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripted_[endpoint].push_back({std::move(when), std::move(reply)});
}

// The error type follows the status: 429 is sent as "rate_limited", any other status as
// "invalid_request_error". The Retry-After text is passed on unchanged, so a test can send
// seconds, a date or something malformed.
void FakeMistral::push_error(Endpoint endpoint, int status, const std::string& message,
                             std::optional<std::string> retry_after) {
    FakeReply r;
    r.status = status;
    r.body = error_body(message, status == 429 ? "rate_limited" : "invalid_request_error");
    if (retry_after) r.headers["Retry-After"] = *retry_after;
    push(endpoint, std::move(r));
}

void FakeMistral::push_chat_text(const std::string& content, int prompt_tokens, int completion_tokens) {
    FakeReply r;
    r.body = chat_completion(content, nullptr, prompt_tokens, completion_tokens);
    push(Endpoint::chat, std::move(r));
}

// Queues a completion that calls one function. The arguments are sent as JSON text inside a
// string, as in the chat API, so {"a":1} travels as "{\"a\":1}" and the client has to parse it a
// second time.
void FakeMistral::push_chat_tool_call(const std::string& name, const FakeJson& arguments, const std::string& id) {
    FakeReply r;
    FakeJson calls = FakeJson::array({{{"id", id},
                                       {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", arguments.dump()}}},
                                       {"index", 0}}});
    r.body = chat_completion("", calls, 20, 9);
    push(Endpoint::chat, std::move(r));
}

// The delay holds for later requests to this endpoint until it is set again, and is added to a
// scripted reply's own delay.
void FakeMistral::set_delay(Endpoint endpoint, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[endpoint] = delay;
}

void FakeMistral::set_transcription_text(std::string text) {
    std::lock_guard lock(mutex_);
    transcription_text_ = std::move(text);
}

void FakeMistral::set_default_chat_text(std::string text) {
    std::lock_guard lock(mutex_);
    default_chat_text_ = std::move(text);
}

std::vector<FakeForm> FakeMistral::transcription_forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
}

// Returns a copy of the log, in order of arrival. An entry whose `answered` is empty belongs to a
// request still being handled.
std::vector<FakeServed> FakeMistral::served(Endpoint endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = served_.find(endpoint);
    return it == served_.end() ? std::vector<FakeServed>{} : it->second;
}

// Blocks until the endpoint has logged at least `count` requests, or returns false once `bound`
// has passed. The count is cumulative and includes requests still waiting on a delay, so a test
// can act while a request is in flight. Requests refused for a wrong key are not counted.
bool FakeMistral::wait_for_arrivals(Endpoint endpoint, std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrival_cv_.wait_for(lock, bound, [&] { return served_[endpoint].size() >= count; });
}

std::map<std::string, std::string> FakeMistral::agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
}

// Conversations naming an agent created before this call now get 404. The id counter is left
// running, so new agents do not take over forgotten ids.
void FakeMistral::forget_agents() {
    std::lock_guard lock(mutex_);
    agents_.clear();
}

// Builds a whole completion. A non-empty array of calls gives finish_reason "tool_calls"; null or
// an empty array gives a null tool_calls and "stop". The total is the sum of the two counts: 20
// and 9 give 29.
FakeJson FakeMistral::chat_completion(const std::string& content, const FakeJson& tool_calls, int prompt_tokens,
                                      int completion_tokens, const std::string& model) {
    const bool tools = tool_calls.is_array() && !tool_calls.empty();
    FakeJson message = {{"role", "assistant"},
                        {"content", content},
                        {"tool_calls", tools ? tool_calls : FakeJson(nullptr)},
                        {"prefix", false}};
    return FakeJson{
        {"id", "cmpl-fake"},
        {"object", "chat.completion"},
        {"model", model},
        {"usage",
         {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", prompt_tokens + completion_tokens}}},
        {"created", now_s()},
        {"choices",
         FakeJson::array({{{"index", 0}, {"message", message}, {"finish_reason", tools ? "tool_calls" : "stop"}}})}};
}

// Splits a completion into the chunks of a stream: the role with empty text, the content in up to
// two pieces, the tool calls, then a closing chunk with the finish reason. Missing fields fall
// back to defaults, so a partly filled scripted body can still be streamed.
std::vector<FakeJson> FakeMistral::stream_chunks(const FakeJson& completion) {
    std::vector<FakeJson> chunks;
    const std::string id = completion.value("id", "cmpl-fake");
    const std::string model = completion.value("model", "mistral-small-2603");
    const long long created = completion.value("created", now_s());
    // The chunks share the id, model and creation time, which lets a client recognise them as one
    // completion.
    auto chunk = [&](FakeJson delta, FakeJson finish) {
        return FakeJson{
            {"id", id},
            {"object", "chat.completion.chunk"},
            {"created", created},
            {"model", model},
            {"choices",
             FakeJson::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    };
    FakeJson message = FakeJson::object();
    std::string finish = "stop";
    if (completion.contains("choices") && !completion["choices"].empty()) {
        message = completion["choices"][0].value("message", FakeJson::object());
        finish = completion["choices"][0].value("finish_reason", "stop");
    }
    chunks.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
    // Content that is absent, null or not a string counts as empty, and no text chunk is sent for
    // it.
    const std::string content = message.contains("content") && message["content"].is_string()
                                    ? message["content"].get<std::string>()
                                    : std::string();
    // The text in two pieces, cut on a character boundary.
    std::size_t cut = content.size() / 2;
    while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) ++cut;
    // "abcd" gives "ab" and "cd". For a lone "é", two bytes long, the cut moves from 1 to 2, the
    // end, so one piece is sent. For "a" the cut is 0: an empty piece comes first, then "a".
    if (!content.empty()) {
        chunks.push_back(chunk({{"content", content.substr(0, cut)}}, nullptr));
        if (cut < content.size()) chunks.push_back(chunk({{"content", content.substr(cut)}}, nullptr));
    }
    // The calls go out whole in one chunk, with their arguments unsplit. The null written by
    // chat_completion() for a plain answer is skipped.
    if (message.contains("tool_calls") && message["tool_calls"].is_array())
        chunks.push_back(chunk({{"tool_calls", message["tool_calls"]}}, nullptr));
    // The finish reason, and the usage when there is one, travel in the closing chunk; earlier
    // chunks carry a null finish reason.
    FakeJson last = chunk({{"content", ""}}, finish);
    if (completion.contains("usage")) last["usage"] = completion["usage"];
    chunks.push_back(last);
    return chunks;
}

// Derives a vector of 1024 numbers from the text's hash, so that equal texts give equal vectors
// within a run, with no model behind them. The numbers say nothing about meaning: similar texts do
// not come out close.
std::vector<double> FakeMistral::embedding_for(const std::string& text) {
    std::vector<double> v(1024);
    std::size_t h = std::hash<std::string>{}(text);
    double norm = 0;
    for (auto& x : v) {
        // One step of a linear congruential generator, relying on unsigned wrap-around. The next
        // line drops the low 33 bits, which repeat soonest in such a generator, and so needs a
        // 64-bit size_t.
        h = h * 6364136223846793005ULL + 1442695040888963407ULL;
        // The remainder lies in 0 to 2000, which maps to -1.0 to 1.0 in steps of 0.001: 500
        // becomes -0.5.
        x = static_cast<double>((h >> 33) % 2001) / 1000.0 - 1.0;
        norm += x * x;
    }
    norm = std::sqrt(norm);
    // Scales the vector to length one, so a dot product of two results is their cosine similarity.
    for (auto& x : v) x /= norm;
    return v;
}

// Takes the oldest queued reply that suits the body, which need not be the head of the queue. With
// a reply for "alpha" queued before one without a condition, a body lacking "alpha" takes the
// second and the first stays for later. Search and removal share one lock, so two concurrent
// requests cannot take the same reply.
std::optional<FakeReply> FakeMistral::next_reply(Endpoint endpoint, const std::string& body) {
    std::lock_guard lock(mutex_);
    auto& queue = scripted_[endpoint];
    auto it = std::find_if(queue.begin(), queue.end(),
                           [&](const Scripted& r) { return r.when.empty() || body.find(r.when) != std::string::npos; });
    if (it == queue.end()) return std::nullopt;
    // The reply is moved out before erase() destroys its queue entry.
    FakeReply r = std::move(it->reply);
    queue.erase(it);
    return r;
}

// Sleeps for the delay and returns true, or returns false as soon as stop() is under way. The
// mutex is released during the sleep, so other requests go on being served. Callers must not hold
// it already.
bool FakeMistral::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    if (delay.count() <= 0) return !stopping_;
    return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// Compares the whole header with "Bearer " and the key. On a mismatch it has already written the
// 401, so the caller just returns.
bool FakeMistral::authorised(const httplib::Request& req, httplib::Response& res) const {
    if (req.get_header_value("Authorization") == "Bearer " + api_key_) return true;
    send_json(res, 401, FakeJson{{"message", "Unauthorized"}, {"request_id", "fake-request"}});
    return false;
}

// Sends a scripted reply as it stands. A null body is written as the JSON text null, not as an
// empty body.
void FakeMistral::answer(httplib::Response& res, const FakeReply& reply) {
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    send_json(res, reply.status, reply.body);
}

namespace {
// When the server thread's current request had its headers read, before its body.
thread_local std::chrono::steady_clock::time_point headers_read_at;
}  // namespace

void FakeMistral::routes() {
    auto& s = http_.server();
    // This hook runs before the body is read, so the gap between the two times logged for a
    // request shows how long its upload took. Returning Unhandled lets normal routing go on. The
    // thread-local value reaches the right handler because one thread carries a request through
    // both.
    s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        headers_read_at = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Common frame: key check, delay, a scripted reply or the endpoint's default.
    auto handle = [this](
                      Endpoint endpoint,
                      std::function<void(const httplib::Request&, httplib::Response&, std::optional<FakeReply>&)> fn) {
        // The endpoint and fn are captured by value: this closure outlives the call to handle(),
        // whose parameters are gone when requests arrive.
        return [this, endpoint, fn](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                auto& list = served_[endpoint];
                // The position is kept instead of a reference, because another request's push_back
                // may move the vector's elements while this one waits.
                index = list.size();
                list.push_back({headers_read_at, std::chrono::steady_clock::now(), std::nullopt});
            }
            // Announced before the delay starts, so wait_for_arrivals() returns while the request
            // is still being held.
            arrival_cv_.notify_all();
            // A destructor records the end time on each way out, early returns and exceptions
            // included. It takes the mutex itself, so no lock may still be held when the handler's
            // scope closes. For a reply sent in pieces this time comes before the streaming, which
            // the library runs after the handler returns.
            struct Answered {
                FakeMistral* self;
                Endpoint endpoint;
                std::size_t index;
                ~Answered() {
                    std::lock_guard lock(self->mutex_);
                    self->served_[endpoint][index].answered = std::chrono::steady_clock::now();
                }
            } answered{this, endpoint, index};
            // The reply is claimed before the delay, so concurrent requests take scripted replies
            // in the order they get here, not in the order their delays end.
            auto scripted = next_reply(endpoint, req.body);
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mutex_);
                if (auto it = delays_.find(endpoint); it != delays_.end()) delay = it->second;
            }
            // The two delays add up: 200 ms set on the endpoint and 300 ms on the reply hold the
            // answer for 500 ms.
            if (scripted) delay += scripted->delay;
            // A false result means the server is stopping, so the request ends with 503 instead of
            // holding up the join.
            if (!wait(delay)) {
                res.status = 503;
                return;
            }
            // Scripted replies with a body or an error status bypass the endpoint's own checks.
            // Chat is excepted, because its handler must still read the request to learn the model
            // and whether to stream.
            if (scripted && (scripted->status != 200 || !scripted->body.is_null()) && endpoint != Endpoint::chat) {
                answer(res, *scripted);
                return;
            }
            // A scripted status 200 without a body keeps the default answer and adds its headers.
            if (scripted && scripted->status == 200 && scripted->body.is_null())
                for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
            fn(req, res, scripted);
        };
    };

    s.Get("/v1/models",
          handle(Endpoint::models, [](const httplib::Request&, httplib::Response& res, std::optional<FakeReply>&) {
              // One flag sets all three capabilities: an audio model offers transcription alone,
              // and any other offers chat and function calling without transcription.
              auto card = [](const char* id, bool audio) {
                  return FakeJson{
                      {"id", id},
                      {"object", "model"},
                      {"created", 1735689600},
                      {"owned_by", "mistralai"},
                      {"capabilities",
                       {{"completion_chat", !audio}, {"function_calling", !audio}, {"audio_transcription", audio}}},
                      {"name", id},
                      {"description", ""},
                      {"max_context_length", 131072},
                      {"aliases", FakeJson::array()},
                      {"type", "base"}};
              };
              send_json(
                  res, 200,
                  FakeJson{
                      {"object", "list"},
                      {"data", FakeJson::array({card("mistral-small-2603", false), card("mistral-medium-2604", false),
                                                card("mistral-embed", false), card("voxtral-mini-latest", true)})}});
          }));

    s.Post(
        "/v1/chat/completions", handle(Endpoint::chat, [this](const httplib::Request& req, httplib::Response& res,
                                                              std::optional<FakeReply>& scripted) {
            auto body = json_of(req);
            // This check precedes the scripted reply, so an unreadable body gets 422 even when a
            // reply was queued, and that reply is already used up.
            if (!body || !body->is_object()) return send_json(res, 422, FakeJson{{"detail", "Invalid JSON body"}});
            const bool stream = body->value("stream", false);
            // A scripted error is sent as plain JSON even when a stream was asked for, and before
            // the model and messages are checked.
            if (scripted && scripted->status != 200) return answer(res, *scripted);
            if (!body->contains("model") || !(*body)["model"].is_string())
                return send_json(res, 400, error_body("model is required"));
            if (!body->contains("messages") || !(*body)["messages"].is_array() || (*body)["messages"].empty())
                return send_json(res, 400, error_body("messages must be a non-empty list"));
            FakeJson completion;
            if (scripted && !scripted->body.is_null()) {
                completion = scripted->body;
            } else {
                std::lock_guard lock(mutex_);
                completion = chat_completion(default_chat_text_, nullptr, 12, 7);
            }
            // The answer names the model that was asked for, overriding the default or scripted
            // one, so tests need not repeat it in their scripts.
            if (completion.is_object()) completion["model"] = (*body)["model"];
            if (scripted)
                for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
            if (!stream) return send_json(res, 200, completion);
            // A scripted body with a "pieces" array takes control of the raw stream: the texts are
            // sent as written, each after its own wait_ms. They must therefore bring their own
            // "data: " prefixes and blank lines, which lets a test split an event in the middle.
            // Without "stream" in the request, the body is sent as ordinary JSON above.
            if (stream && completion.is_object() && completion.contains("pieces") && completion["pieces"].is_array()) {
                std::vector<std::pair<std::string, std::chrono::milliseconds>> pieces;
                for (const auto& p : completion["pieces"])
                    if (p.is_object())
                        pieces.emplace_back(p.value("text", ""), std::chrono::milliseconds(p.value("wait_ms", 0)));
                res.status = 200;
                // The library calls this provider repeatedly after the handler has returned, so it
                // owns copies of the pieces, and `i` keeps the position between calls.
                res.set_chunked_content_provider(
                    "text/event-stream", [this, pieces, cut = completion.value("cut", false), i = std::size_t{0}](
                                             std::size_t, httplib::DataSink& sink) mutable {
                        if (i < pieces.size()) {
                            const auto& [text, wait_for] = pieces[i++];
                            // Stopping the server during a wait returns false, which abandons the
                            // stream.
                            if (!wait(wait_for)) return false;
                            return sink.write(text.data(), text.size());
                        }
                        // With "cut" set, the connection ends without the closing chunk that
                        // done() would write, so the client sees a broken transfer after the last
                        // piece.
                        if (cut) return false;
                        sink.done();
                        return true;
                    });
                return;
            }
            // An ordinary stream is built in full and sent at once. The compact dump holds no line
            // breaks, so an event fits on one data line, and the [DONE] line tells the client that
            // the stream is complete.
            std::string sse;
            for (const auto& chunk : stream_chunks(completion))
                sse += "data: " + chunk.dump(-1, ' ', false, FakeJson::error_handler_t::replace) + "\n\n";
            sse += "data: [DONE]\n\n";
            res.status = 200;
            res.set_content(sse, "text/event-stream");
        }));

    s.Post("/v1/audio/transcriptions",
           handle(Endpoint::transcriptions,
                  [this](const httplib::Request& req, httplib::Response& res, std::optional<FakeReply>&) {
                      // The form is stored before it is checked, so tests can also inspect the
                      // uploads refused below.
                      if (req.is_multipart_form_data()) {
                          FakeForm form;
                          for (const auto& [name, part] : req.files)
                              form.emplace(name, FakeFormPart{part.content, part.filename, part.content_type});
                          std::lock_guard lock(mutex_);
                          forms_.push_back(std::move(form));
                      }
                      // A missing file part gives 422, while a file part that is present but empty
                      // gives 400 further down.
                      if (!req.is_multipart_form_data() || !req.has_file("file"))
                          return send_json(res, 422, FakeJson{{"detail", "file is required"}});
                      // The model is looked up among the files because the library keeps plain
                      // multipart fields there too.
                      if (!req.has_file("model") || req.get_file_value("model").content.empty())
                          return send_json(res, 422, FakeJson{{"detail", "model is required"}});
                      if (req.get_file_value("file").content.empty())
                          return send_json(res, 400, error_body("empty audio file"));
                      std::string text;
                      {
                          std::lock_guard lock(mutex_);
                          text = transcription_text_;
                      }
                      // An absent language and an empty one are treated alike: both are reported
                      // as null.
                      const std::string language =
                          req.has_file("language") ? req.get_file_value("language").content : std::string();
                      send_json(res, 200,
                                FakeJson{{"model", req.get_file_value("model").content},
                                         {"text", text},
                                         {"language", language.empty() ? FakeJson(nullptr) : FakeJson(language)},
                                         {"segments", FakeJson::array()},
                                         {"usage",
                                          {{"prompt_audio_seconds", 2},
                                           {"prompt_tokens", 4},
                                           {"completion_tokens", 10},
                                           {"total_tokens", 14}}}});
                  }));

    s.Post("/v1/embeddings", handle(Endpoint::embeddings, [](const httplib::Request& req, httplib::Response& res,
                                                             std::optional<FakeReply>&) {
               auto body = json_of(req);
               if (!body || !body->is_object() || !body->contains("input"))
                   return send_json(res, 422, FakeJson{{"detail", "input is required"}});
               FakeJson inputs = (*body)["input"];
               // A single text is wrapped into a list of one, so both accepted forms share the
               // loop below.
               if (inputs.is_string()) inputs = FakeJson::array({inputs});
               if (!inputs.is_array() || inputs.empty())
                   return send_json(res, 400, error_body("input must be a text or a list of texts"));
               FakeJson data = FakeJson::array();
               int index = 0;
               for (const auto& text : inputs) {
                   // One item that is not text refuses the whole request; no partial list is sent.
                   if (!text.is_string()) return send_json(res, 400, error_body("input must be text"));
                   // The index repeats the item's position in the input, which lets a client pair
                   // vectors with texts.
                   data.push_back({{"object", "embedding"},
                                   {"embedding", embedding_for(text.get<std::string>())},
                                   {"index", index++}});
               }
               send_json(res, 200,
                         FakeJson{{"id", "embd-fake"},
                                  {"object", "list"},
                                  {"model", body->value("model", "mistral-embed")},
                                  {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 0}, {"total_tokens", 5}}},
                                  {"data", data}});
           }));

    s.Post("/v1/agents", handle(Endpoint::agents, [this](const httplib::Request& req, httplib::Response& res,
                                                         std::optional<FakeReply>&) {
               auto body = json_of(req);
               if (!body || !body->is_object() || !body->contains("model") || !body->contains("name"))
                   return send_json(res, 422, FakeJson{{"detail", "model and name are required"}});
               std::string id;
               {
                   // The lock covers both the id counter and the map, so concurrent creations get
                   // different ids. The stored model is what the conversations route later reports
                   // for this agent.
                   std::lock_guard lock(mutex_);
                   id = "ag_fake_" + std::to_string(next_id_++);
                   agents_[id] = (*body)["model"].get<std::string>();
               }
               const std::string now = iso_now();
               send_json(res, 200,
                         FakeJson{{"instructions", body->value("instructions", "")},
                                  {"tools", body->value("tools", FakeJson::array())},
                                  {"completion_args", FakeJson::object()},
                                  {"model", (*body)["model"]},
                                  {"name", (*body)["name"]},
                                  {"description", body->value("description", FakeJson(nullptr))},
                                  {"handoffs", nullptr},
                                  {"object", "agent"},
                                  {"id", id},
                                  {"version", 0},
                                  {"versions", FakeJson::array({0})},
                                  {"created_at", now},
                                  {"updated_at", now},
                                  {"deployment_chat", false},
                                  {"source", "api"}});
           }));

    // Deleting an agent answers 204 without a body, as the service does.
    s.Delete(R"(/v1/agents/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // This route is registered without the common frame, so it checks the key itself, and no
        // delay, scripted reply or served() entry applies to it.
        if (!authorised(req, res)) return;
        const std::string id = req.matches[1];
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            // erase() returns the number of entries removed, which makes lookup and removal one
            // step: deleting the same id twice gives 204, then 404.
            known = agents_.erase(id) > 0;
        }
        if (!known) return send_json(res, 404, FakeJson{{"detail", "Agent not found"}});
        res.status = 204;
    });

    s.Post("/v1/conversations",
           handle(Endpoint::conversations, [this](const httplib::Request& req, httplib::Response& res,
                                                  std::optional<FakeReply>&) {
               auto body = json_of(req);
               if (!body || !body->is_object() || !body->contains("inputs"))
                   return send_json(res, 422, FakeJson{{"detail", "inputs is required"}});
               const std::string agent_id = body->value("agent_id", "");
               std::string model;
               {
                   std::lock_guard lock(mutex_);
                   // A conversation needs an agent created earlier and not deleted or forgotten
                   // since. A missing agent_id reads as empty text and gets the same 404 as an
                   // unknown one.
                   auto it = agents_.find(agent_id);
                   if (agent_id.empty() || it == agents_.end())
                       return send_json(res, 404, error_body("Agent not found: " + agent_id, "not_found"));
                   model = it->second;
               }
               std::string question;
               // The question is the text itself, or the content of the last entry when a list of
               // messages is sent. Other forms leave it empty, and the request is still answered.
               const FakeJson& inputs = (*body)["inputs"];
               if (inputs.is_string())
                   question = inputs.get<std::string>();
               else if (inputs.is_array() && !inputs.empty() && inputs.back().is_object())
                   question = inputs.back().value("content", "");
               const std::string now = iso_now();
               // The outputs hold a web search followed by the assistant's message, so a client
               // has to pick the entry by its type and not take the first. The question appears in
               // both: for "abc" the search arguments are the JSON text {"query":"abc"}, and the
               // message ends with "abc".
               FakeJson outputs = FakeJson::array(
                   {{{"object", "entry"},
                     {"type", "tool.execution"},
                     {"created_at", now},
                     {"completed_at", now},
                     {"id", "tool_exec_fake"},
                     {"name", "web_search"},
                     {"arguments", FakeJson{{"query", question}}.dump()},
                     {"info", FakeJson::object()}},
                    {{"object", "entry"},
                     {"type", "message.output"},
                     {"created_at", now},
                     {"completed_at", now},
                     {"id", "msg_fake"},
                     {"agent_id", agent_id},
                     {"model", model},
                     {"role", "assistant"},
                     {"content",
                      FakeJson::array({{{"type", "text"}, {"text", "Résultat de recherche pour : " + question}}})}}});
               send_json(res, 200,
                         FakeJson{{"object", "conversation.response"},
                                  {"conversation_id", "conv_fake"},
                                  {"outputs", outputs},
                                  {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 12}, {"total_tokens", 42}}}});
           }));
}

// Adds routes that let another process script this server and read back what it received. Call it
// before start(), like other route registration. These routes do not use the common frame, so they
// have no delays and add nothing to served().
void FakeMistral::enable_control_routes() {
    auto& s = http_.server();
    s.Post("/__fake/push", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req);
        if (!body || !body->is_object()) return send_json(res, 400, FakeJson{{"error", "json"}});
        auto endpoint = endpoint_named(body->value("endpoint", ""));
        if (!endpoint) return send_json(res, 400, FakeJson{{"error", "endpoint"}});
        FakeReply r;
        // Fields left out take defaults: naming just the endpoint queues a 200 with a null body,
        // which keeps the endpoint's default answer.
        r.status = body->value("status", 200);
        r.body = body->value("body", FakeJson(nullptr));
        // Header values that are not strings are written as JSON text, so the number 5 becomes
        // "5".
        if (body->contains("headers") && (*body)["headers"].is_object())
            for (auto it = (*body)["headers"].begin(); it != (*body)["headers"].end(); ++it)
                r.headers[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        r.delay = std::chrono::milliseconds(body->value("delay_ms", 0));
        push_when(*endpoint, body->value("when", ""), std::move(r));
        send_json(res, 200, FakeJson{{"ok", true}});
    });
    // The multipart forms of the transcription requests, file contents in base64.
    s.Get("/__fake/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
        FakeJson list = FakeJson::array();
        for (const auto& form : transcription_forms()) {
            FakeJson parts = FakeJson::object();
            // File contents are arbitrary bytes, which JSON text cannot carry unchanged; base64
            // lets the reader recover them exactly.
            for (const auto& [name, part] : form)
                parts[name] = {
                    {"filename", part.filename}, {"content_type", part.content_type}, {"base64", base64(part.content)}};
            list.push_back(std::move(parts));
        }
        send_json(res, 200, list);
    });
    s.Get("/__fake/requests", [this](const httplib::Request&, httplib::Response& res) {
        FakeJson list = FakeJson::array();
        for (const auto& r : http_.requests()) {
            // The server records the control requests as well; skipping paths that start with the
            // control prefix leaves the API traffic alone in the list.
            if (r.path.rfind("/__fake/", 0) == 0) continue;
            list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
        }
        send_json(res, 200, list);
    });
}

}  // namespace orbelo::test
