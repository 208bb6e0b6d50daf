/*
 * Encodes requests for the Mistral REST API, sends them over HTTP and decodes the answers into
 * plain structs or into errors with French texts. Client::request fills in the address, key and
 * timeouts each call starts from. Plain JSON answers from the chat, agent, conversation and
 * embedding calls pass through llm_json_reply, which turns any status but 200 into an error. A
 * streamed chat instead runs its bytes through SseReader, parse_stream_chunk and
 * ToolCallAssembler. The reader and the assembler hold partial input between calls, so each stream
 * needs its own pair.
 */
#include "core/llm/mistral_api.hpp"

#include <stdlib.h>

#include <algorithm>

#include "base/text.hpp"

namespace orbelo::mistral {

// The environment is read on each call, and a variable set to empty text counts as unset. Trailing
// slashes go because paths are appended by plain concatenation: "host//" becomes "host".
std::string base_url() {
    const char* v = getenv(BASE_URL_ENV);
    std::string url = (v && *v) ? std::string(v) : std::string(DEFAULT_BASE_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Optional fields are left out rather than sent as null. tool_choice is written only along with a
// non-empty tools array, so a choice set without tools is dropped.
Json ChatRequest::to_json() const {
    Json j = Json::object();
    j["model"] = model;
    j["messages"] = messages;
    if (reasoning_effort) j["reasoning_effort"] = *reasoning_effort;
    if (tools.is_array() && !tools.empty()) {
        j["tools"] = tools;
        j["tool_choice"] = tool_choice.value_or("auto");
    }
    if (stream) j["stream"] = true;
    return j;
}

// A usage that is null or not an object gives nullopt, which callers can tell apart from zero
// tokens. When the vendor sends no total it is the sum: 12 prompt and 30 completion tokens give
// 42.
std::optional<Usage> Usage::from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    Usage u;
    u.prompt_tokens = json_int(j, "prompt_tokens", 0);
    u.completion_tokens = json_int(j, "completion_tokens", 0);
    u.total_tokens = json_int(j, "total_tokens", u.prompt_tokens + u.completion_tokens);
    return u;
}

// Accepts both forms of content: a text is returned as it is, while in a list the "text" parts are
// joined with no separator and parts of other types are skipped. Null or any other value gives an
// empty string.
std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const Json& part : content)
            if (json_string(part, "type") == "text") out += json_string(part, "text");
    return out;
}

namespace {

// The raw text is kept even when it does not parse or is not an object. In that case arguments
// keeps its default value, and a caller can still look at what the model really sent.
ToolCall decode_tool_call(std::string id, std::string name, std::string raw) {
    ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    call.raw_arguments = std::move(raw);
    if (!call.raw_arguments.empty()) {
        auto parsed = parse_json(call.raw_arguments);
        if (parsed && parsed->is_object()) call.arguments = *parsed;
    }
    return call;
}

// "arguments" may come as JSON text (the API's form) or as an object.
std::string arguments_text(const Json& function) {
    if (!function.is_object() || !function.contains("arguments")) return {};
    const Json& a = function["arguments"];
    if (a.is_string()) return a.get<std::string>();
    if (a.is_null()) return {};
    return dump_json(a, -1);
}

// Only the first choice is ever used. The pointer refers into body, so it must not outlive it;
// nullptr means there is no usable choice.
const Json* first_choice(const Json& body) {
    if (!body.is_object() || !body.contains("choices")) return nullptr;
    const Json& choices = body["choices"];
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return nullptr;
    return &choices[0];
}

}  // namespace

ChatReply parse_chat_reply(const Json& body) {
    ChatReply reply;
    // Usage is read before the choices are checked, so a reply without any choice still reports
    // its tokens.
    if (body.is_object() && body.contains("usage")) reply.usage = Usage::from_json(body["usage"]);
    const Json* choice = first_choice(body);
    if (!choice) return reply;
    reply.finish_reason = json_string(*choice, "finish_reason");
    if (!choice->contains("message") || !(*choice)["message"].is_object()) return reply;
    const Json& message = (*choice)["message"];
    if (message.contains("content")) reply.content = content_text(message["content"]);
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        for (const Json& tc : message["tool_calls"]) {
            const Json function = tc.is_object() && tc.contains("function") ? tc["function"] : Json();
            reply.tool_calls.push_back(
                decode_tool_call(json_string(tc, "id"), json_string(function, "name"), arguments_text(function)));
        }
    }
    return reply;
}

// Tool calls are handed on as raw fragments, since the arguments of one call may be cut anywhere
// between chunks and can't be parsed here; ToolCallAssembler joins them.
StreamDelta parse_stream_chunk(const Json& chunk) {
    StreamDelta d;
    if (chunk.is_object() && chunk.contains("usage")) d.usage = Usage::from_json(chunk["usage"]);
    const Json* choice = first_choice(chunk);
    if (!choice) return d;
    d.finish_reason = json_string(*choice, "finish_reason");
    if (choice->contains("delta") && (*choice)["delta"].is_object()) {
        const Json& delta = (*choice)["delta"];
        if (delta.contains("content")) d.content = content_text(delta["content"]);
        if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) d.tool_calls = delta["tool_calls"];
    }
    return d;
}

// Bytes may be cut at any point, even inside a line. Feeding `data: {"a"` returns nothing; feeding
// `:1}` and a newline next returns the payload `{"a":1}`. Once "[DONE]" was seen, further input is
// ignored.
std::vector<std::string> SseReader::feed(std::string_view bytes) {
    std::vector<std::string> out;
    if (done_) return out;
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = buffer_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = buffer_.substr(start, nl - start);
        start = nl + 1;
        // Lines may end in CRLF as well as LF. Without this, the blank line that closes an event
        // would hold a carriage return and not be recognised.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // End of one event.
            if (!data_.empty()) {
                if (data_ == "[DONE]") {
                    done_ = true;
                    data_.clear();
                    break;
                }
                out.push_back(std::move(data_));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // event is collected in it.
                data_.clear();
            }
            continue;
        }
        if (line.starts_with("data:")) {
            std::string_view value(line);
            value.remove_prefix(5);
            // The event-stream format drops a single space after the colon; further spaces belong
            // to the value.
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // Several data lines of one event are joined by a newline, as the event-stream format
            // asks.
            if (!data_.empty()) data_ += '\n';
            data_ += value;
            // Payloads are one line each: hand them on without waiting for the blank line.
            if (data_ == "[DONE]") {
                done_ = true;
                data_.clear();
                break;
            }
            // Text that does not parse yet stays in data_, so JSON spread over several data lines
            // is completed by the following ones. If it never parses, the blank line above hands
            // it on as it is.
            if (parse_json(data_)) {
                out.push_back(std::move(data_));
                data_.clear();
            }
        }
        // Other fields (event:, id:, comments) carry nothing used here.
    }
    // Only whole lines are removed; an unfinished last line waits here for the next call.
    buffer_.erase(0, start);
    return out;
}

// Merges the fragments of one chunk into the calls gathered so far, matched by index. Fragments
// must be added in the order they arrive, because argument text is appended.
void ToolCallAssembler::add(const Json& deltas) {
    if (!deltas.is_array()) return;
    for (const Json& d : deltas) {
        if (!d.is_object()) continue;
        // Without an index, the number of calls so far is used: after one call with index 0, the
        // fragment gets index 1 and starts a second call.
        const long long index = json_int(d, "index", static_cast<long long>(calls_.size()));
        auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Partial& p) { return p.index == index; });
        if (it == calls_.end()) {
            calls_.push_back(Partial{index, {}, {}, {}});
            // push_back may move the elements, so the iterator is taken again.
            it = calls_.end() - 1;
        }
        const std::string id = json_string(d, "id");
        // Later fragments may come without id or name; an empty one must not erase the value
        // already received.
        if (!id.empty()) it->id = id;
        if (d.contains("function") && d["function"].is_object()) {
            const Json& f = d["function"];
            const std::string name = json_string(f, "name");
            if (!name.empty()) it->name = name;
            it->arguments += arguments_text(f);
        }
    }
}

// Arguments are parsed only here, when their text has been joined. Calls come out in the order
// they first appeared, not sorted by index.
std::vector<ToolCall> ToolCallAssembler::finish() const {
    std::vector<ToolCall> out;
    for (const auto& p : calls_) out.push_back(decode_tool_call(p.id, p.name, p.arguments));
    return out;
}

// Prefers the "message" field of a JSON error body, written as JSON when it is not a text. Any
// other body, such as an HTML page, is shown directly but cut to 200 after its UTF-8 is repaired.
std::string error_detail(std::string_view body) {
    auto parsed = parse_json(body);
    if (parsed && parsed->is_object() && parsed->contains("message")) {
        const Json& m = (*parsed)["message"];
        return m.is_string() ? m.get<std::string>() : dump_json(m, -1);
    }
    return utf8_truncate(sanitize_utf8(body), 200);
}

// The texts are also data: is_rate_limit_error and format_rate_limit_message work from an Error
// alone, so the "(429)" and the marker must keep their form. A Retry-After header of "7" adds "
// [Retry-After=7s]".
std::string llm_status_text(long status, std::string_view body, std::string_view retry_after) {
    const std::string detail = error_detail(body);
    switch (status) {
        case 400: return "Requête invalide (400): " + detail;
        case 401: return "Clé API Mistral invalide ou expirée (401)";
        case 429: {
            std::string text = "Quota API dépassé (429): " + detail;
            if (!retry_after.empty()) text += " [Retry-After=" + std::string(retry_after) + "s]";
            return text;
        }
        case 503: return "Service Mistral indisponible (503): " + detail;
        default: return "Erreur API Mistral (" + std::to_string(status) + "): " + detail;
    }
}

// The speech variant of the texts above. It takes no Retry-After value, so its 429 text carries no
// marker.
std::string stt_status_text(long status, std::string_view body) {
    const std::string detail = error_detail(body);
    switch (status) {
        case 400: return "Requête invalide (400): " + detail;
        case 401: return "Clé API Mistral invalide ou expirée (401)";
        case 429: return "Quota API dépassé, réessayez dans quelques secondes (429): " + detail;
        case 503: return "Service Mistral temporairement indisponible (503): " + detail;
        default: return "Erreur API Mistral (" + std::to_string(status) + "): " + detail;
    }
}

// A 404 gets its own kind so that callers can tell a missing resource from other refusals. The
// detail keeps the status and up to 500 of the body, apart from the message.
Error status_error(long status, std::string message, std::string_view body) {
    return Error(status == 404 ? ErrorKind::not_found : ErrorKind::http_status, std::move(message),
                 "HTTP " + std::to_string(status) + ": " + utf8_truncate(sanitize_utf8(body), 500));
}

// The type is judged from the extension alone, in any letter case: "Note.MP3" gives audio/mpeg. A
// name with an unknown extension or none is declared as WAV.
std::string audio_content_type(std::string_view file_name) {
    const std::string lower = utf8_lower(file_name);
    if (lower.ends_with(".webm")) return "audio/webm";
    if (lower.ends_with(".mp3")) return "audio/mpeg";
    if (lower.ends_with(".ogg")) return "audio/ogg";
    return "audio/wav";
}

// Content given as a list is taken whatever its role, while plain text counts only when the role
// is "assistant". Outputs are joined in order without a separator.
std::string conversation_text(const std::vector<ConversationOutput>& outputs) {
    std::string out;
    for (const auto& o : outputs) {
        if (o.content.is_array())
            out += content_text(o.content);
        else if (o.content.is_string() && o.role == "assistant")
            out += o.content.get<std::string>();
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

Client::Client(std::string base_url, std::string api_key, Timeouts timeouts)
    : base_(std::move(base_url)), api_key_(std::move(api_key)), timeouts_(timeouts) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

HttpRequest Client::request(std::string method, std::string_view path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base_ + std::string(path);
    r.bearer = api_key_;
    r.connect_timeout = timeouts_.connect;
    r.read_timeout = timeouts_.read;
    r.headers.emplace_back("Accept", "application/json");
    return r;
}

// An answer with an error status is still a successful Result here; callers must check the status.
// read_timeout replaces the client's value for this call only, and the connect timeout stays.
Result<HttpResponse> Client::post_json(std::string_view path, const Json& body,
                                       std::optional<std::chrono::milliseconds> read_timeout) const {
    HttpRequest r = request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = dump_json(body, -1);
    if (read_timeout) r.read_timeout = *read_timeout;
    return http_request(r);
}

namespace {

Result<Json> json_body(const HttpResponse& response) {
    auto parsed = parse_json(response.body);
    if (!parsed) return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", parsed.error().detail);
    return *parsed;
}

// The JSON body of a 200 answer of the LLM endpoints; any other status is their error text.
Result<Json> llm_json_reply(const Result<HttpResponse>& response) {
    // A request that got no answer keeps its own error, so it is not mistaken for a refusal by the
    // vendor.
    if (!response) return tl::unexpected(response.error());
    if (response->status != 200)
        return tl::unexpected(status_error(
            response->status, llm_status_text(response->status, response->body, response->header("retry-after")),
            response->body));
    return json_body(*response);
}

}  // namespace

Result<ChatReply> Client::chat(const ChatRequest& request) const {
    ChatRequest plain = request;
    // The flag is forced off on a copy, because an event stream could not be parsed as the single
    // JSON document expected below.
    plain.stream = false;
    auto response = post_json(CHAT_PATH, plain.to_json());
    auto body = llm_json_reply(response);
    if (!body) return tl::unexpected(body.error());
    return parse_chat_reply(*body);
}

// Builds the same ChatReply as chat() while passing each delta to on_delta, which may be empty.
// When on_delta returns false, the transfer ends and what was gathered so far is returned as a
// success.
Result<ChatReply> Client::stream_chat(const ChatRequest& request,
                                      const std::function<bool(const StreamDelta&)>& on_delta) const {
    ChatRequest streamed = request;
    streamed.stream = true;
    // The parameter hides the member function of the same name, hence this->.
    HttpRequest r = this->request("POST", CHAT_PATH);
    // Replaces the whole header list, since request() already put in an Accept for plain JSON.
    r.headers = {{"Accept", "text/event-stream"}, {"Content-Type", "application/json"}};
    r.body = dump_json(streamed.to_json(), -1);

    // Stays 0 until a response head arrives, which separates a failed connection from an HTTP
    // error below.
    long status = 0;
    std::string retry_after;
    std::string error_body;
    SseReader reader;
    ToolCallAssembler tools;
    ChatReply reply;
    bool stopped = false;
    auto result = http_stream(
        r,
        [&](const HttpResponse& head) {
            status = head.status;
            retry_after = head.header("retry-after");
            return true;
        },
        [&](std::string_view bytes) {
            // An error answer is an ordinary body, not an event stream, so it is collected whole
            // for the error text.
            if (status != 200) {
                error_body.append(bytes);
                return true;
            }
            for (const auto& payload : reader.feed(bytes)) {
                auto chunk = parse_json(payload);
                if (!chunk) continue;
                StreamDelta delta = parse_stream_chunk(*chunk);
                // The reply is updated before on_delta is asked, so a delta on which the caller
                // stops is still part of the result.
                reply.content += delta.content;
                tools.add(delta.tool_calls);
                // Most chunks carry no finish reason or usage; values seen earlier must survive
                // them.
                if (!delta.finish_reason.empty()) reply.finish_reason = delta.finish_reason;
                if (delta.usage) reply.usage = delta.usage;
                if (on_delta && !on_delta(delta)) {
                    stopped = true;
                    return false;
                }
            }
            // Ends the transfer at "[DONE]" instead of waiting for the server to close the
            // connection.
            return !reader.done();
        });
    // Checked before the transfer result, so that the vendor's explanation wins even if the
    // connection broke while its body was being read.
    if (status != 0 && status != 200)
        return tl::unexpected(status_error(status, llm_status_text(status, error_body, retry_after), error_body));
    // Stopping at "[DONE]" or at the caller's request is not a failure.
    if (!result && !stopped && !reader.done()) return tl::unexpected(result.error());
    // After an early stop, the argument text of a call may be incomplete; decode_tool_call then
    // leaves arguments at its default and keeps the raw text.
    reply.tool_calls = tools.finish();
    return reply;
}

Result<std::string> Client::create_agent(const std::string& model, const std::string& name,
                                         const std::string& instructions, const Json& tools) const {
    Json body = {{"model", model}, {"name", name}, {"instructions", instructions}, {"tools", tools}};
    auto response = post_json(AGENTS_PATH, body);
    auto parsed = llm_json_reply(response);
    if (!parsed) return tl::unexpected(parsed.error());
    std::string id = json_string(*parsed, "id");
    // The id is the only thing callers get and start_conversation needs it, so an answer without
    // one is an error.
    if (id.empty()) return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "agent without id");
    return id;
}

// An answer without an "outputs" array gives an empty list, not an error.
Result<std::vector<ConversationOutput>> Client::start_conversation(const std::string& agent_id,
                                                                   const Json& inputs) const {
    auto response = post_json(CONVERSATIONS_PATH, Json{{"agent_id", agent_id}, {"inputs", inputs}});
    auto parsed = llm_json_reply(response);
    if (!parsed) return tl::unexpected(parsed.error());
    std::vector<ConversationOutput> outputs;
    if (parsed->contains("outputs") && (*parsed)["outputs"].is_array())
        for (const Json& o : (*parsed)["outputs"])
            outputs.push_back({json_string(o, "role"), o.is_object() && o.contains("content") ? o["content"] : Json()});
    return outputs;
}

// Sends a multipart form instead of JSON. It checks the status itself, because failures here use
// the speech texts rather than those of llm_json_reply.
Result<Transcription> Client::transcribe(const std::string& audio, const std::string& file_name,
                                         const std::string& model, const std::string& language,
                                         const std::string& context_bias,
                                         std::optional<std::chrono::milliseconds> read_timeout) const {
    HttpRequest r = request("POST", TRANSCRIPTIONS_PATH);
    r.multipart.push_back({"file", audio, file_name, audio_content_type(file_name)});
    r.multipart.push_back({"model", model, {}, {}});
    // Empty language and context_bias mean "not given", and their parts are left out of the form.
    if (!language.empty()) r.multipart.push_back({"language", language, {}, {}});
    if (!context_bias.empty()) r.multipart.push_back({"context_bias", context_bias, {}, {}});
    if (read_timeout) r.read_timeout = *read_timeout;
    auto response = http_request(r);
    if (!response) return tl::unexpected(response.error());
    if (response->status != 200)
        return tl::unexpected(
            status_error(response->status, stt_status_text(response->status, response->body), response->body));
    auto parsed = json_body(*response);
    if (!parsed) return tl::unexpected(parsed.error());
    return Transcription{json_string(*parsed, "text")};
}

Result<std::vector<double>> Client::embed(const std::string& text, const std::string& model) const {
    // The text is sent as a list of one, so its vector is looked for in data[0].
    auto response = post_json(EMBEDDINGS_PATH, Json{{"model", model}, {"input", Json::array({text})}});
    auto parsed = llm_json_reply(response);
    if (!parsed) return tl::unexpected(parsed.error());
    // The conditional yields a temporary copy, which the reference keeps alive until the end of
    // the function.
    const Json& data = parsed->is_object() && parsed->contains("data") ? (*parsed)["data"] : Json();
    if (!data.is_array() || data.empty() || !data[0].is_object() || !data[0].contains("embedding") ||
        !data[0]["embedding"].is_array())
        return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "no embedding");
    std::vector<double> vector;
    for (const Json& x : data[0]["embedding"]) {
        // One bad value fails the whole call; skipping it would shift the later components and
        // shorten the vector.
        if (!x.is_number()) return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "embedding value");
        vector.push_back(x.get<double>());
    }
    return vector;
}

// Returns the answer undecoded, so the caller has to judge the status. A given timeout limits the
// connection, each read and the call as a whole; without one the client's own timeouts apply.
Result<HttpResponse> Client::list_models(std::optional<std::chrono::milliseconds> timeout) const {
    HttpRequest r = request("GET", MODELS_PATH);
    if (timeout) {
        r.connect_timeout = *timeout;
        r.read_timeout = *timeout;
        r.total_timeout = *timeout;
    }
    return http_request(r);
}

}  // namespace orbelo::mistral
