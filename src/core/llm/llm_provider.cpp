/*
 * Sends chat, tool, streaming and web search requests to a language model, either over Mistral's
 * HTTP API or by running a command-line program, and turns the answers into shared response
 * records or stream events. get_provider picks the implementation by id. MistralProvider creates
 * its client on first use, builds a JSON body, posts it and decodes the reply, repeating the
 * request on chosen failures. Streamed bytes go through an SSE reader into StreamEventParser,
 * whose events reach the caller's sink. One mutex per provider guards what it remembers: client,
 * key, agent ids and search cache on one side, probe results on the other.
 */
#include "core/llm/llm_provider.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("llm_provider"); }

// A wait in seconds as printed ("1", "2", "0.05").
std::string seconds_text(std::chrono::milliseconds ms) {
    return fmt::format("{:g}", static_cast<double>(ms.count()) / 1000.0);
}

// Text of a message content: a text as is; for a list, the "text" of every "text" part joined
// by line breaks (thinking parts dropped); other values as their JSON text.
std::string content_to_text(const Json& content) {
    if (content.is_null()) return {};
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        std::string out;
        bool first = true;
        for (const Json& part : content) {
            // Parts that are not text are skipped before the separator is added, so a dropped
            // thinking part leaves no blank line behind.
            if (!part.is_object() || json_string(part, "type") != "text") continue;
            // The flag is used instead of testing out for emptiness, so an empty first text part
            // still counts: "" and "a" give "\na".
            if (!first) out += '\n';
            out += json_string(part, "text");
            first = false;
        }
        return out;
    }
    // false and {} count as no text, whereas true or 0 fall through and come out as their JSON
    // text, "true" or "0".
    if (content.is_boolean() && !content.get<bool>()) return {};
    if ((content.is_object() || content.is_array()) && content.empty()) return {};
    return dump_json(content, -1);
}

// Tool arguments arrive as JSON inside a string. Empty text, broken JSON and values other than an
// object all become {}, so callers can rely on getting an object but cannot tell a call without
// arguments from one whose arguments were cut short.
Json decode_arguments(const std::string& text) {
    if (text.empty()) return Json::object();
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

// Returns nothing when the body has no usage object or an empty one, which keeps "not reported"
// apart from a real count of zero. Inside a usage object, a missing or non-numeric count is read
// as 0.
std::optional<TokenUsage> usage_of(const Json& body) {
    if (!body.is_object() || !body.contains("usage")) return std::nullopt;
    const Json& u = body["usage"];
    if (!u.is_object() || u.empty()) return std::nullopt;
    auto num = [&](const char* k) -> long long {
        return u.contains(k) && u[k].is_number() ? u[k].get<long long>() : 0;
    };
    return TokenUsage::of(num("prompt_tokens"), num("completion_tokens"));
}

// Returns choices[0].message by reference into body, or a shared empty object when any level is
// missing or has the wrong type. The body must therefore outlive the result, and callers can probe
// the message with contains() without checking for null.
const Json& first_message(const Json& body) {
    static const Json empty = Json::object();
    if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() || body["choices"].empty())
        return empty;
    const Json& choice = body["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return empty;
    return choice["message"];
}

// The retry-after header is handed over while the text is built because later code sees only an
// Error: stream_chat and format_rate_limit_message look for the wait inside its message, and
// "(429)" is searched for there too.
Error status_error_of(const HttpResponse& r) {
    return mistral::status_error(r.status, mistral::llm_status_text(r.status, r.body, r.header("retry-after")), r.body);
}

// Connection failures and connect time-outs are worth another attempt; a read time-out is not.
bool is_connect_failure(const Error& e) {
    if (e.kind == ErrorKind::network) return true;
    // The timeout kind covers connecting as well as reading, so only the message tells them apart.
    // This literal must stay identical to the text set where the error is raised, or connect
    // time-outs stop being retried.
    return e.kind == ErrorKind::timeout && e.message == "Délai de connexion dépassé";
}

// Writes a 429 reply to the log only; waiting and retrying are left to the callers. An empty
// attempt, as passed by the calls that do not count attempts, is printed as "n/a".
void log_429(const std::string& url, const std::string& model, const std::string& attempt, const HttpResponse& r) {
    auto log = logger();
    const std::string rule(60, '=');
    log->warn("{}", rule);
    log->warn("⛔ MISTRAL 429 DIAGNOSTIC");
    log->warn("URL: {}", url);
    log->warn("Model: {}", model.empty() ? "n/a" : model);
    log->warn("Attempt: {}", attempt.empty() ? "n/a" : attempt);
    auto parsed = parse_json(r.body);
    // A body that is not JSON is wrapped in an object and shortened, so dump_json can print both
    // cases the same way.
    Json body = parsed ? *parsed : Json{{"_raw_text", utf8_truncate(r.body, 500)}};
    log->warn("Body: {}", dump_json(body, -1));
    bool any = false;
    for (const auto& [name, value] : r.headers) {
        // The comparison is case-sensitive and expects lower-case header names.
        if (name.starts_with("x-ratelimit") || name.starts_with("retry-after") || name.starts_with("x-request-id")) {
            log->warn("  {}: {}", name, value);
            any = true;
        }
    }
    if (!any) log->warn("(aucun header rate limit)");
    log->warn("{}", rule);
}

// The " [Retry-After=Ns]" marker of an error text, in seconds.
std::optional<double> retry_after_marker(const std::string& text) {
    const std::string tag = "[Retry-After=";
    auto pos = text.find(tag);
    if (pos == std::string::npos) return std::nullopt;
    pos += tag.size();
    auto end = text.find('s', pos);
    if (end == std::string::npos) return std::nullopt;
    // For "[Retry-After=2.5s]" this is "2.5", the text between the tag and the next 's'.
    const std::string value = text.substr(pos, end - pos);
    char* stop = nullptr;
    errno = 0;
    double v = std::strtod(value.c_str(), &stop);
    // Rejects text without a leading number, trailing characters after it, values out of range and
    // negative waits. A date in place of seconds fails here, and stream_chat then uses its own
    // backoff.
    if (stop == value.c_str() || *stop != '\0' || errno != 0 || v < 0) return std::nullopt;
    return v;
}

// Appended to the agent's instructions by web_search_instructions, so the model reads this text
// and a change of wording can change its answers.
const char* PRESENTATION_RULE =
    "RÈGLE DE PRÉSENTATION: Réponds avec du texte propre et lisible. N'inclus jamais de "
    "marqueurs techniques (\"[web_search:...]\", \"[tool:...]\", citations brutes) dans ta "
    "réponse finale. Pour les synthèses et les recherches, structure ta réponse en Markdown "
    "(titres ##, listes à puces); pour une réponse courte, écris du texte simple. Ta réponse "
    "doit pouvoir être montrée telle quelle à l'utilisateur.";

}  // namespace

// ---- shared records ---------------------------------------------------------------------------

LLMMessage make_message(const std::string& role, const std::string& content) {
    return Json{{"role", role}, {"content", content}};
}

// The picture must be bare base64 of a PNG, since the data URL prefix is added here. Text comes
// first and the image second, both as parts of one user message.
LLMMessage make_image_message(const std::string& text, const std::string& image_base64) {
    return Json{{"role", "user"},
                {"content",
                 Json::array({Json{{"type", "text"}, {"text", text}},
                              Json{{"type", "image_url"}, {"image_url", "data:image/png;base64," + image_base64}}})}};
}

// A tool declared without parameters still gets a schema, an object with no properties, so the
// "parameters" field is present in each function entry.
Json ToolSchema::to_vendor() const {
    Json params = parameters.is_object() && !parameters.empty()
                      ? parameters
                      : Json{{"type", "object"}, {"properties", Json::object()}};
    return Json{{"type", "function"},
                {"function", {{"name", name}, {"description", description}, {"parameters", params}}}};
}

// Works on the message text alone, not on the error kind, so it depends on the status being
// written as "(429)".
bool is_rate_limit_error(const Error& error) { return error.message.find("(429)") != std::string::npos; }

// Copies the text between "Retry-After=" and the next 's' as it stands: "[Retry-After=12s]" gives
// "dans 12s". Without a complete marker the user is told 60 seconds.
std::string format_rate_limit_message(const Error& error) {
    std::string wait = "60";
    const std::string tag = "Retry-After=";
    auto pos = error.message.find(tag);
    if (pos != std::string::npos) {
        pos += tag.size();
        auto end = error.message.find('s', pos);
        if (end != std::string::npos) wait = error.message.substr(pos, end - pos);
    }
    return "API Mistral saturée, réessayez dans " + wait + "s";
}

// Fallback for a provider that does not override streaming: it fails at once and never calls the
// sink, so no partial answer has to be undone.
Status LLMProvider::stream_chat(const std::vector<LLMMessage>&, const StreamOptions&, const StreamSink&) {
    return fail(ErrorKind::unavailable, provider_id() + " ne supporte pas le streaming");
}

// ---- stream events ----------------------------------------------------------------------------

bool StreamEventParser::feed(const std::string& raw, std::vector<LLMStreamEvent>& out) {
    if (ended_) return false;
    const std::string payload = trim(raw);
    if (payload.empty()) return true;
    if (payload == "[DONE]") {
        ended_ = true;
        return false;
    }
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object()) {
        broken_ = true;
        return false;
    }
    const Json& chunk = *parsed;
    if (chunk.contains("choices") && chunk["choices"].is_array() && !chunk["choices"].empty() &&
        chunk["choices"][0].is_object()) {
        const Json& choice = chunk["choices"][0];
        const Json& delta = choice.contains("delta") && choice["delta"].is_object() ? choice["delta"] : Json::object();
        if (delta.contains("content")) {
            // Content may be a plain string or a list of parts; content_to_text handles both, and
            // a delta holding only thinking parts yields empty text and no event.
            std::string text = content_to_text(delta["content"]);
            if (!text.empty()) out.push_back(Json{{"type", "text"}, {"delta", text}});
        }
        if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
            for (const Json& tc : delta["tool_calls"]) {
                if (!tc.is_object()) continue;
                long long index =
                    tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<long long>() : 0;
                // A tool call is spread over several chunks, matched by index; a missing index
                // counts as 0. Fragments {"q": and 1} under the same index add up to {"q":1},
                // which is why the arguments are kept as text and decoded only in flush().
                Partial& p = calls_[index];
                std::string id = json_string(tc, "id");
                // The id and name are overwritten only by non-empty values, because later
                // fragments may carry just a piece of the arguments and must not wipe what came
                // before.
                if (!id.empty()) p.id = id;
                if (tc.contains("function") && tc["function"].is_object()) {
                    const Json& fn = tc["function"];
                    std::string name = json_string(fn, "name");
                    if (!name.empty()) p.name = name;
                    p.arguments += json_string(fn, "arguments");
                }
            }
        }
        // The calls are complete once this reason arrives, so they go out now instead of waiting
        // for the end of the stream. A usage record in the same chunk is emitted after them.
        if (json_string(choice, "finish_reason") == "tool_calls" && !calls_.empty()) flush(out);
    }
    // Checked apart from the choices, since a chunk can carry usage with an empty choices list.
    if (chunk.contains("usage") && chunk["usage"].is_object() && !chunk["usage"].empty()) {
        const Json& u = chunk["usage"];
        auto num = [&](const char* k) -> long long {
            return u.contains(k) && u[k].is_number() ? u[k].get<long long>() : 0;
        };
        std::string model = json_string(chunk, "model");
        out.push_back(Json{{"type", "usage"},
                           {"prompt_tokens", num("prompt_tokens")},
                           {"completion_tokens", num("completion_tokens")},
                           {"model", model.empty() ? model_ : model}});
    }
    return true;
}

// Emits the collected tool calls and empties the map, so a call already sent at finish_reason is
// not sent again by finish(). A call whose name never arrived is dropped, as nothing could be run
// for it.
void StreamEventParser::flush(std::vector<LLMStreamEvent>& out) {
    for (const auto& [index, p] : calls_) {
        if (p.name.empty()) continue;
        out.push_back(
            Json{{"type", "tool_call"}, {"name", p.name}, {"arguments", decode_arguments(p.arguments)}, {"id", p.id}});
    }
    calls_.clear();
}

// Must be called once, after the last payload. It first releases tool calls still pending when the
// stream ended without a "tool_calls" finish reason, then adds "done", which keeps "done" the last
// event. It works after "[DONE]" too, because it does not look at ended_.
void StreamEventParser::finish(std::vector<LLMStreamEvent>& out) {
    flush(out);
    out.push_back(Json{{"type", "done"}});
    ended_ = true;
}

// ---- Mistral ----------------------------------------------------------------------------------

std::string web_search_instructions(const std::optional<std::string>& system_prompt) {
    // An empty prompt is treated like a missing one and replaced by a default role. The
    // presentation rule follows in both cases.
    std::string head = system_prompt && !system_prompt->empty()
                           ? *system_prompt
                           : std::string("Tu es un assistant précis qui effectue des recherches web.");
    return head + "\n\n" + PRESENTATION_RULE;
}

MistralProvider::MistralProvider() : MistralProvider(Options{}) {}

// Fills each unset option with a working default, so the other methods call these hooks without
// testing them. The key lookups are stored as functions and run only when needed, so construction
// succeeds without a key. Tests can pass their own sleep and clock to avoid real waiting.
MistralProvider::MistralProvider(Options options) : options_(std::move(options)) {
    if (options_.model.empty()) options_.model = MODEL_FAST;
    if (!options_.api_key) options_.api_key = [] { return require_api_key("mistral"); };
    if (!options_.key_configured) options_.key_configured = [] { return is_configured("mistral"); };
    if (!options_.policy.sleep)
        options_.policy.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

// Asks only whether a key is configured; it sends no request, so a key the service would refuse
// still counts as available.
bool MistralProvider::is_available() { return options_.key_configured(); }

// Creates the client on first use and shares it afterwards. The lock is held throughout, so two
// threads calling at the same time end up with one client. Once it exists, the key hook is not
// asked again here.
Result<std::shared_ptr<mistral::Client>> MistralProvider::client() {
    std::lock_guard lock(mutex_);
    if (client_) return client_;
    // No key: nothing is kept, so the next call asks again.
    auto key = options_.api_key();
    if (!key) return tl::unexpected(key.error());
    // Kept beside the client because stream_once builds its own request and needs the bearer
    // value.
    api_key_ = *key;
    client_ = std::make_shared<mistral::Client>(options_.base_url.empty() ? mistral::base_url() : options_.base_url,
                                                *key, options_.policy.timeouts);
    return client_;
}

void MistralProvider::wait(std::chrono::milliseconds ms) const {
    if (ms.count() > 0) options_.policy.sleep(ms);
}

std::chrono::milliseconds MistralProvider::backoff(int attempt) const {
    // Doubles with each attempt: a base of 1000 ms gives 1000, 2000 and 4000 ms for attempts 1, 2
    // and 3. Attempts count from 1, as 0 would shift by a negative amount. The retry_after_cap is
    // not applied here.
    return options_.policy.backoff_base * (1LL << (attempt - 1));
}

// Reads a header of whole seconds and limits it to the cap: with a cap of 60 s, "5" gives 5000 ms
// and "120" gives 60000 ms. Empty text, signs, decimals and dates return nothing, and callers then
// use backoff(). "0" is a valid answer and makes wait() return without sleeping.
std::optional<std::chrono::milliseconds> MistralProvider::retry_after_wait(const std::string& header) const {
    const std::string value = trim(header);
    if (value.empty()) return std::nullopt;
    for (char ch : value)
        if (ch < '0' || ch > '9') return std::nullopt;
    // More than nine digits go straight to the cap, which keeps std::stoll and the conversion to
    // milliseconds within range.
    if (value.size() > 9) return options_.policy.retry_after_cap;
    std::chrono::milliseconds ms = std::chrono::seconds(std::stoll(value));
    return std::min(ms, options_.policy.retry_after_cap);
}

Json MistralProvider::request_body(const std::vector<LLMMessage>& messages, const std::string& model,
                                   const std::optional<std::string>& reasoning_effort,
                                   const std::vector<ToolSchema>& tools, const std::optional<std::string>& tool_choice,
                                   bool stream) const {
    Json body = {{"model", model.empty() ? options_.model : model}, {"messages", Json::array()}};
    for (const auto& m : messages) body["messages"].push_back(m);
    // "none" is expressed by leaving the field out, the same as passing no effort at all.
    if (reasoning_effort && !reasoning_effort->empty() && *reasoning_effort != "none")
        body["reasoning_effort"] = *reasoning_effort;
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& t : tools) list.push_back(t.to_vendor());
        body["tools"] = list;
        // tool_choice is written only together with tools; without tools the caller's choice is
        // ignored. "auto" stands in for a missing or empty choice.
        body["tool_choice"] = tool_choice && !tool_choice->empty() ? *tool_choice : "auto";
    }
    if (stream) body["stream"] = true;
    return body;
}

// Posts the same body up to max_attempts times. Connection failures and 429 replies lead to
// another attempt after a wait; other transport errors and other statuses return at once. A
// max_attempts of 0 or less still sends one request, because the limit is compared only after an
// attempt has failed.
Result<LLMResponse> MistralProvider::chat(const std::vector<LLMMessage>& messages,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& reasoning_effort) {
    auto c = client();
    if (!c) return tl::unexpected(c.error());
    const std::string target = model && !model->empty() ? *model : options_.model;
    const Json body = request_body(messages, target, reasoning_effort, {}, {}, false);
    const int attempts = options_.policy.max_attempts;
    for (int attempt = 1;; ++attempt) {
        auto response = (*c)->post_json(mistral::CHAT_PATH, body);
        if (!response) {
            if (attempt < attempts && is_connect_failure(response.error())) {
                auto w = backoff(attempt);
                console_line(fmt::format("⚠️ API retry {}/{} dans {}s: {}", attempt, attempts, seconds_text(w),
                                         response.error().message));
                wait(w);
                continue;
            }
            return tl::unexpected(response.error());
        }
        if (response->status == 429 && attempt < attempts) {
            log_429((*c)->base() + mistral::CHAT_PATH, target, std::to_string(attempt), *response);
            // The server's own delay takes priority; the doubling backoff is used only when the
            // header gives no usable number.
            auto w = retry_after_wait(response->header("retry-after")).value_or(backoff(attempt));
            console_line(
                fmt::format("⚠️ API retry {}/{} dans {}s (rate limit)", attempt, attempts, seconds_text(w)));
            wait(w);
            continue;
        }
        // Reached on the last attempt only, since earlier 429 replies have already been logged and
        // retried above. The status check below then turns this one into an error.
        if (response->status == 429)
            log_429((*c)->base() + mistral::CHAT_PATH, target, std::to_string(attempt), *response);
        if (response->status != 200) return tl::unexpected(status_error_of(*response));
        auto parsed = parse_json(response->body);
        if (!parsed || !parsed->is_object())
            return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral",
                        parsed ? "not an object" : parsed.error().detail);
        LLMResponse out;
        // message refers into parsed, so raw_response is copied from parsed rather than moved out
        // of it.
        const Json& message = first_message(*parsed);
        out.content = message.contains("content") ? content_to_text(message["content"]) : "";
        out.raw_response = *parsed;
        out.usage = usage_of(*parsed);
        return out;
    }
}

// Sends a single request with no retry loop, unlike chat(); a 429 is logged and returned as an
// error for the caller to handle.
Result<LLMResponse> MistralProvider::chat_with_tools(const std::vector<LLMMessage>& messages,
                                                     const std::vector<ToolSchema>& tools,
                                                     const std::optional<std::string>& model,
                                                     const std::optional<std::string>& reasoning_effort,
                                                     const std::optional<std::string>& tool_choice) {
    auto c = client();
    if (!c) return tl::unexpected(c.error());
    const std::string target = model && !model->empty() ? *model : options_.model;
    auto response = (*c)->post_json(mistral::CHAT_PATH,
                                    request_body(messages, target, reasoning_effort, tools, tool_choice, false));
    if (!response) return tl::unexpected(response.error());
    if (response->status == 429) log_429((*c)->base() + mistral::CHAT_PATH, target, "", *response);
    if (response->status != 200) return tl::unexpected(status_error_of(*response));
    auto parsed = parse_json(response->body);
    if (!parsed || !parsed->is_object())
        return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral",
                    parsed ? "not an object" : parsed.error().detail);
    LLMResponse out;
    const Json& message = first_message(*parsed);
    out.content = message.contains("content") ? content_to_text(message["content"]) : "";
    if (message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty()) {
        std::vector<ToolCall> calls;
        for (const Json& tc : message["tool_calls"]) {
            // Entries that are not objects are dropped. If none are left, tool_calls stays unset,
            // so a caller that sees it set finds at least one call in it.
            if (!tc.is_object()) continue;
            ToolCall call;
            call.id = json_string(tc, "id");
            if (tc.contains("function") && tc["function"].is_object()) {
                call.name = json_string(tc["function"], "name");
                call.arguments = decode_arguments(json_string(tc["function"], "arguments"));
            }
            calls.push_back(std::move(call));
        }
        if (!calls.empty()) out.tool_calls = std::move(calls);
    }
    out.raw_response = *parsed;
    out.usage = usage_of(*parsed);
    return out;
}

// Runs one streaming request and feeds its events to the sink. emitted tells stream_chat whether
// the sink has been given anything, which decides if a retry is possible. client() must have
// succeeded before, because it fills api_key_. A stop asked for by the sink returns success
// without a "done" event.
Status MistralProvider::stream_once(mistral::Client& c, const Json& body, const std::string& model,
                                    const StreamOptions& options, const StreamSink& sink, bool& emitted) {
    HttpRequest r;
    r.method = "POST";
    r.url = c.base() + mistral::CHAT_PATH;
    r.connect_timeout = options_.policy.timeouts.connect;
    r.read_timeout = options_.policy.timeouts.read;  // each wait for data, not the whole stream
    {
        std::lock_guard lock(mutex_);
        r.bearer = api_key_;
    }
    r.headers = {{"Accept", "text/event-stream"}, {"Content-Type", "application/json"}};
    r.body = dump_json(body, -1);
    r.should_stop = options.should_stop;

    long status = 0;
    std::string retry_after, error_body;
    std::chrono::steady_clock::time_point started;
    mistral::SseReader reader;
    StreamEventParser parser(model);
    bool stopped = false, too_long = false;
    std::vector<LLMStreamEvent> events;
    auto result = http_stream(
        r,
        [&](const HttpResponse& head) {
            // The status has to be known before the first body bytes, since it decides whether
            // they are read as events or collected as error text.
            status = head.status;
            retry_after = head.header("retry-after");
            started = std::chrono::steady_clock::now();
            return true;
        },
        [&](std::string_view bytes) {
            // An error reply is plain body text, not an event stream, so it is gathered whole for
            // the error built after the transfer.
            if (status != 200) {
                error_body.append(bytes);
                return true;
            }
            for (const auto& payload : reader.feed(bytes)) {
                // The limit runs from the arrival of the headers and is tested only when a payload
                // comes in; silence between payloads is bounded by read_timeout instead.
                if (std::chrono::steady_clock::now() - started > options_.policy.stream_max) {
                    too_long = true;
                    return false;
                }
                // feed() appends, so without clearing, the events of the previous payload would be
                // delivered twice.
                events.clear();
                parser.feed(payload, events);
                if (parser.broken()) return false;
                for (const auto& ev : events) {
                    // Set before the sink runs, so an event counts as delivered even if the sink
                    // refuses it.
                    emitted = true;
                    if (!sink(ev)) {
                        stopped = true;
                        return false;
                    }
                }
                if (parser.ended()) return false;
            }
            return !reader.done();
        });
    // The order of the checks below matters. Returning false from the body callback can itself
    // surface as a failed result, so the causes recorded during the transfer are examined first
    // and result last. A non-200 status comes ahead of them because it explains the failure best.
    if (status != 0 && status != 200) {
        HttpResponse head;
        head.status = status;
        head.body = error_body;
        if (!retry_after.empty()) head.headers["retry-after"] = retry_after;
        if (status == 429) log_429(r.url, model, "", head);
        return tl::unexpected(status_error_of(head));
    }
    if (too_long)
        return fail(ErrorKind::timeout, fmt::format("Réponse LLM interrompue : durée maximale dépassée ({}s)",
                                                    seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        options_.policy.stream_max))));
    if (stopped) return {};
    if (parser.broken())
        return fail(ErrorKind::parse, "Réponse du modèle illisible : trame JSON invalide dans le flux",
                    "unparsable stream payload");
    // A transfer error is ignored once the reader is done or "[DONE]" was parsed: the answer is
    // complete by then, and the error may only reflect that reading was stopped on purpose.
    if (!result && !reader.done() && !parser.ended()) {
        // Cut after the answer began: the connection was made, the answer was interrupted.
        if (status == 200 && result.error().kind == ErrorKind::network)
            return fail(ErrorKind::network, "Réponse du modèle interrompue : la connexion a été coupée",
                        result.error().detail);
        return tl::unexpected(result.error());
    }
    // Reached when the stream ended normally, with or without "[DONE]". Pending tool calls and
    // "done" are delivered here; a refusal by the sink ends the loop but is still a success.
    events.clear();
    parser.finish(events);
    for (const auto& ev : events) {
        emitted = true;
        if (!sink(ev)) break;
    }
    return {};
}

// Repeats stream_once only while nothing has reached the sink, since a replay would show the user
// the start of an answer twice. Connection failures, 429 and 503 are retried after a wait;
// everything else is returned as it is.
Status MistralProvider::stream_chat(const std::vector<LLMMessage>& messages, const StreamOptions& options,
                                    const StreamSink& sink) {
    auto c = client();
    if (!c) return tl::unexpected(c.error());
    const std::string target = options.model && !options.model->empty() ? *options.model : options_.model;
    const Json body =
        request_body(messages, target, options.reasoning_effort, options.tools, options.tool_choice, true);
    const int attempts = options_.policy.max_attempts;
    for (int attempt = 1;; ++attempt) {
        bool emitted = false;
        Status st = stream_once(**c, body, target, options, sink, emitted);
        if (st || emitted || attempt >= attempts) return st;  // a started stream is never replayed
        const Error& e = st.error();
        std::chrono::milliseconds w{0};
        // Tested before the message text, so a connection failure uses the doubling backoff
        // whatever its message contains.
        if (is_connect_failure(e)) {
            w = backoff(attempt);
            console_line(fmt::format("⚠️ stream_chat retry {}/{} dans {}s (connexion): {}", attempt, attempts,
                                     seconds_text(w), e.message));
        } else if (e.message.find("(429)") != std::string::npos || e.message.find("(503)") != std::string::npos) {
            if (auto marker = retry_after_marker(e.message)) {
                // The marker may hold a fraction: 2.5 becomes 2500 ms, then the cap applies. Both
                // statuses are recognised by the text of the message, because the Error is all
                // that is left of the reply here.
                w = std::min(std::chrono::milliseconds(static_cast<long long>(*marker * 1000)),
                             options_.policy.retry_after_cap);
            } else {
                w = backoff(attempt);
            }
            console_line(fmt::format("⚠️ stream_chat retry {}/{} dans {}s: {}", attempt, attempts, seconds_text(w),
                                     e.message));
        } else {
            return st;
        }
        wait(w);
    }
}

// Used by the agent and conversation calls. Only 429 is retried; a transport failure returns
// immediately. When the attempts run out, the last 429 comes back as a normal response, so callers
// must check the status. With max_attempts at 3 there are at most three posts and two waits.
Result<HttpResponse> MistralProvider::post_with_429_retry(mistral::Client& c, const char* path, const Json& body,
                                                          const std::string& model) {
    const int attempts = options_.policy.max_attempts;
    for (int attempt = 1;; ++attempt) {
        auto response = c.post_json(path, body);
        if (!response) return response;
        if (response->status != 429) return response;
        log_429(c.base() + path, model, std::to_string(attempt), *response);
        if (attempt >= attempts) return response;
        auto w = retry_after_wait(response->header("retry-after")).value_or(backoff(attempt));
        console_line(fmt::format("⚠️ API retry {}/{} dans {}s (rate limit)", attempt, attempts, seconds_text(w)));
        wait(w);
    }
}

// Returns the remembered agent for a model, or creates one with the web search tool. The lock is
// released during the request, so two threads may each create an agent; the later one is
// remembered, and each caller goes on with the id it received.
Result<std::string> MistralProvider::ensure_agent(mistral::Client& c, const std::string& model,
                                                  const std::optional<std::string>& system_prompt) {
    {
        std::lock_guard lock(mutex_);
        auto it = agent_ids_.find(model);
        if (it != agent_ids_.end()) return it->second;
    }
    Json body = {{"model", model},
                 {"name", "Orbelo Web Search (" + model + ")"},
                 {"instructions", web_search_instructions(system_prompt)},
                 {"tools", Json::array({Json{{"type", "web_search"}}})}};
    auto response = post_with_429_retry(c, mistral::AGENTS_PATH, body, model);
    if (!response) return tl::unexpected(response.error());
    if (response->status != 200) return tl::unexpected(status_error_of(*response));
    auto parsed = parse_json(response->body);
    std::string id = parsed && parsed->is_object() ? json_string(*parsed, "id") : "";
    // An empty id is refused here so that it is never stored and reused by later searches.
    if (id.empty()) return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "agent without id");
    std::lock_guard lock(mutex_);
    agent_ids_[model] = id;
    return id;
}

// Answers from the cache when it can, otherwise asks the model's agent and stores the text. The
// cache is consulted before client(), so a stored answer needs neither a key nor a request.
Result<std::string> MistralProvider::web_search(const std::string& request, const std::optional<std::string>& model,
                                                const std::optional<std::string>& system_prompt) {
    const std::string target = model && !model->empty() ? *model : options_.model;
    // Trimming and lower-casing let " Paris" and "paris" share an entry. The model is part of the
    // key, so answers of different models are kept apart. The request itself is sent unchanged.
    const CacheKey key{utf8_lower(trim(request)), target};
    {
        std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->key != key) continue;
            if (options_.clock() - it->stored < WEB_SEARCH_CACHE_TTL) {
                // Moves the hit to the back of the list, so the front is the entry unused for
                // longest. The stored time is not renewed: frequent use protects an entry from
                // eviction, not from expiry.
                cache_.splice(cache_.end(), cache_, it);
                const std::string& text = cache_.back().text;
                console_line(fmt::format("🟢 [web_search] cache hit ({}, {} chars)", target, utf8_length(text)));
                // The text is copied into the result while the lock is still held, so the
                // reference into the list cannot go stale.
                return text;
            }
            // The loop has to end here, as erase() invalidates the iterator that the next step
            // would advance.
            cache_.erase(it);
            break;
        }
    }
    auto c = client();
    if (!c) return tl::unexpected(c.error());
    std::string result;
    for (int round = 0;; ++round) {
        auto agent_id = ensure_agent(**c, target, system_prompt);
        if (!agent_id) return tl::unexpected(agent_id.error());
        auto response = post_with_429_retry(**c, mistral::CONVERSATIONS_PATH,
                                            Json{{"agent_id", *agent_id}, {"inputs", request}}, target);
        if (!response) return tl::unexpected(response.error());
        // Only the first round may recover. A 404 in the second round falls to the status check
        // below and becomes an error, so the loop cannot go on creating agents.
        if (response->status == 404 && round == 0) {
            // The vendor forgot the agent: make a new one and ask once more.
            std::lock_guard lock(mutex_);
            auto it = agent_ids_.find(target);
            // The id is compared because another thread may already have stored a newer agent for
            // this model; that one must survive. The lock ends with this block, before
            // ensure_agent takes it again.
            if (it != agent_ids_.end() && it->second == *agent_id) agent_ids_.erase(it);
            continue;
        }
        if (response->status != 200) return tl::unexpected(status_error_of(*response));
        auto parsed = parse_json(response->body);
        if (!parsed || !parsed->is_object())
            return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "conversation body");
        std::vector<mistral::ConversationOutput> outputs;
        if (parsed->contains("outputs") && (*parsed)["outputs"].is_array())
            for (const Json& o : (*parsed)["outputs"])
                if (o.is_object())
                    outputs.push_back({json_string(o, "role"), o.contains("content") ? o["content"] : Json()});
        result = mistral::conversation_text(outputs);
        break;
    }
    // An empty answer is not stored, so the same question is asked again next time.
    if (!result.empty()) {
        std::lock_guard lock(mutex_);
        // New entries join at the back and the size limit removes from the front, which together
        // with the splice on a hit evicts the least recently used answer.
        cache_.push_back({key, options_.clock(), result});
        while (cache_.size() > WEB_SEARCH_CACHE_MAX) cache_.pop_front();
    }
    return result;
}

// ---- command-line LLM -------------------------------------------------------------------------

namespace {

// A 0600 file in the temporary folder, removed with its owner.
class PrivateFile {
public:
    // Writes the content to a new file and sets path_ only once everything is written. On failure
    // path_ stays empty and no file is left, so the owner must check path() before using it.
    explicit PrivateFile(const std::string& content) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbelo-prompt-XXXXXX").string();
        // mkstemp replaces the six X characters in place, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        int fd = ::mkstemp(buf.data());  // created 0600
        if (fd < 0) return;
        const char* p = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            // write() may take only part of the data or be interrupted by a signal, so the loop
            // advances by what was written and repeats on EINTR.
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                ::unlink(buf.data());
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        path_ = buf.data();
    }
    ~PrivateFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would hold the same path, and the first owner destroyed would delete the file under
    // the other.
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The inside of the first ```json block, trimmed; nothing without one.
std::optional<std::string> first_json_fence(const std::string& text, std::size_t* begin = nullptr,
                                            std::size_t* end = nullptr) {
    auto open = text.find("```json");
    if (open == std::string::npos) return std::nullopt;
    auto inside = open + 7;
    auto close = text.find("```", inside);
    std::string body = close == std::string::npos ? text.substr(inside) : text.substr(inside, close - inside);
    if (begin) *begin = open;
    if (end) *end = close == std::string::npos ? text.size() : close + 3;
    return trim(body);
}

}  // namespace

ClaudeCLIProvider::ClaudeCLIProvider() : ClaudeCLIProvider(Options{}) {}
ClaudeCLIProvider::ClaudeCLIProvider(Options options) : options_(std::move(options)) {}

// Looks for the program and runs it with --version; only a quick, successful exit counts. A
// success is remembered, a failure is not, so a program installed later is found by the next call.
// The lock is held during the probe, so concurrent callers wait for it.
std::optional<std::filesystem::path> ClaudeCLIProvider::find_cli() {
    std::lock_guard lock(mutex_);
    if (path_) return path_;
    auto found = find_program("claude", options_.search_path);
    if (!found) return std::nullopt;
    ProcessOptions po;
    po.argv = {found->string(), "--version"};
    auto r = run_process(po, {}, options_.probe_timeout);
    if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
    path_ = found;
    return path_;
}

bool ClaudeCLIProvider::is_available() { return find_cli().has_value(); }

// Turns a message list into one prompt and a system text. User "A", assistant "B", user "C" become
// "A", "[Previous response: B]" and "C", separated by blank lines. With several system messages
// the last one wins, and messages with other roles are left out.
std::pair<std::string, std::string> ClaudeCLIProvider::flatten(const std::vector<LLMMessage>& messages) {
    std::string system;
    std::vector<std::string> parts;
    for (const auto& m : messages) {
        const std::string role = json_string(m, "role");
        const std::string content = m.contains("content") ? content_to_text(m["content"]) : "";
        if (role == "system")
            system = content;
        else if (role == "user")
            parts.push_back(content);
        else if (role == "assistant")
            parts.push_back("[Previous response: " + content + "]");
    }
    std::string prompt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) prompt += "\n\n";
        prompt += parts[i];
    }
    return {prompt, system};
}

// Runs the program once per call, with the prompt on standard input and the system text passed as
// an option. The model and reasoning effort are ignored, and the response carries only trimmed
// text, without usage or a raw reply.
Result<LLMResponse> ClaudeCLIProvider::chat(const std::vector<LLMMessage>& messages, const std::optional<std::string>&,
                                            const std::optional<std::string>&) {
    auto path = find_cli();
    if (!path) return fail(ErrorKind::unavailable, "Claude CLI not available");
    auto [prompt, system] = flatten(messages);

    bool prompt_file = false;
    if (!system.empty()) {
        std::lock_guard lock(mutex_);
        // Older or different builds may lack the option, so the help text is searched once. The
        // result is kept either way: a failed or timed-out probe is remembered as "not supported".
        if (!accepts_prompt_file_) {
            ProcessOptions help;
            help.argv = {path->string(), "--help"};
            auto r = run_process(help, {}, options_.probe_timeout);
            accepts_prompt_file_ =
                r && !r->timed_out && r->stdout_text.find("--system-prompt-file") != std::string::npos;
        }
        prompt_file = *accepts_prompt_file_;
    }

    ProcessOptions po;
    po.argv = {path->string(), "--print"};
    // Declared outside the branch because its destructor deletes the file, which has to exist
    // until run_process returns.
    std::optional<PrivateFile> file;
    if (!system.empty()) {
        if (prompt_file) {
            // Kept off the command line, which every user of the machine can read.
            file.emplace(system);
            if (file->path().empty()) return fail(ErrorKind::io, "Claude CLI error: fichier temporaire impossible");
            po.argv.push_back("--system-prompt-file");
            po.argv.push_back(file->path());
        } else {
            po.argv.push_back("--system-prompt");
            po.argv.push_back(system);
        }
    }
    po.stdin_mode = StdinMode::pipe;
    auto r = run_process(po, prompt, options_.timeout);
    if (!r) return fail(ErrorKind::unavailable, "Claude CLI not available", r.error().detail);
    if (r->timed_out)
        return fail(ErrorKind::timeout, fmt::format("Claude CLI timeout ({}s)", seconds_text(options_.timeout)));
    if (r->exit_code != 0) {
        std::string err = trim(r->stderr_text);
        return fail(ErrorKind::internal, "Claude CLI error: " + (err.empty() ? "Unknown error" : err));
    }
    LLMResponse out;
    out.content = trim(r->stdout_text);
    return out;
}

// The program gets no native tool list, so the tools are described in the system text and the
// model is asked to answer with a fenced JSON block, which is then read back as a call.
// tool_choice is ignored. At most one call is returned per reply.
Result<LLMResponse> ClaudeCLIProvider::chat_with_tools(const std::vector<LLMMessage>& messages,
                                                       const std::vector<ToolSchema>& tools,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& reasoning_effort,
                                                       const std::optional<std::string>&) {
    std::string desc = "Tu as accès aux outils suivants:\n\n";
    for (const auto& t : tools) {
        desc += "- " + t.name + ": " + t.description + "\n";
        if (t.parameters.is_object() && t.parameters.contains("properties") && t.parameters["properties"].is_object() &&
            !t.parameters["properties"].empty())
            desc += "  Paramètres: " + dump_json(t.parameters["properties"], -1) + "\n";
    }
    desc +=
        "\nPour utiliser un outil, réponds avec un bloc JSON:\n```json\n"
        "{\"tool_call\": {\"name\": \"nom_outil\", \"arguments\": {...}}}\n```\n\n"
        "Si tu n'as pas besoin d'outil, réponds normalement.";

    std::vector<LLMMessage> with_tools;
    bool had_system = false;
    for (LLMMessage m : messages) {
        if (json_string(m, "role") == "system") {
            had_system = true;
            // The description goes in front of each system message, because flatten() keeps only
            // the last one and the tools must be in whichever that is.
            m["content"] = desc + "\n\n" + (m.contains("content") ? content_to_text(m["content"]) : "");
        }
        with_tools.push_back(std::move(m));
    }
    // Without a system message the description becomes one of its own, placed first.
    if (!had_system) with_tools.insert(with_tools.begin(), make_message("system", desc));

    auto reply = chat(with_tools, model, reasoning_effort);
    if (!reply) return reply;
    auto block = first_json_fence(reply->content);
    if (!block) return reply;
    auto parsed = parse_json(*block);
    if (!parsed) return reply;  // an undecodable block leaves the plain text
    // Valid JSON without a tool_call object is an ordinary answer, so the reply keeps its block
    // and no call is reported.
    if (parsed->is_object() && parsed->contains("tool_call") && (*parsed)["tool_call"].is_object()) {
        const Json& tc = (*parsed)["tool_call"];
        ToolCall call;
        // A fixed id is enough to tell calls apart within a reply, since there is never more than
        // one.
        call.id = "claude_cli_call";
        call.name = json_string(tc, "name");
        call.arguments = tc.contains("arguments") && tc["arguments"].is_object() ? tc["arguments"] : Json::object();
        reply->tool_calls = std::vector<ToolCall>{call};
        std::string text = reply->content;
        std::size_t b = 0, e = 0;
        while (first_json_fence(text, &b, &e)) text.erase(b, e - b);
        reply->content = trim(text);
    }
    return reply;
}

// ---- provider table ---------------------------------------------------------------------------

std::vector<std::string> provider_ids() { return {"mistral", "claude-cli"}; }

// Builds a new provider on each call, so clients, caches and probe results are not shared between
// the returned objects. Only the Mistral provider uses the model option, and an empty one leaves
// its default in place. An unknown id yields an error that lists the valid ones.
Result<std::unique_ptr<LLMProvider>> get_provider(const std::string& provider_id, const ProviderOptions& options) {
    if (provider_id == "mistral") {
        MistralProvider::Options o;
        if (options.model && !options.model->empty()) o.model = *options.model;
        return std::unique_ptr<LLMProvider>(std::make_unique<MistralProvider>(std::move(o)));
    }
    if (provider_id == "claude-cli") return std::unique_ptr<LLMProvider>(std::make_unique<ClaudeCLIProvider>());
    std::string ids;
    for (const auto& id : provider_ids()) ids += (ids.empty() ? "" : ", ") + id;
    return fail(ErrorKind::invalid_input, "Unknown provider: " + provider_id + ". Available: " + ids);
}

// Reports each known provider, even one that cannot be built. Because the providers are created
// afresh, the command-line one runs its --version probe each time, and the call can last as long
// as that takes.
std::vector<ProviderStatus> get_available_providers() {
    std::vector<ProviderStatus> out;
    for (const auto& id : provider_ids()) {
        try {
            auto p = get_provider(id, ProviderOptions{});
            // Turned into an exception so that a failed creation and anything thrown by the
            // provider share the handler below, which logs it and lists the id as unavailable with
            // the id as its name.
            if (!p) throw std::runtime_error(p.error().message);
            out.push_back({id, (*p)->name(), (*p)->is_available()});
        } catch (const std::exception& e) {
            logger()->warn("provider {}: {}", id, e.what());
            out.push_back({id, id, false});
        }
    }
    return out;
}

}  // namespace orbelo
