/*
 * Posts one recorded take as a multipart form and returns the recognised text, or an error the
 * caller can show. transcribe builds the request once, with a total time limit that grows with the
 * audio, sends it a second time if the transport fails, then reads the reply. stt_timings hands
 * out one shared mutable object, so a change made through it affects later calls, and
 * stt_failure_message turns an error into a notice.
 */
#include "core/voice/speech_to_text.hpp"

#include <thread>

#include "base/console.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/api_keys.hpp"
#include "core/llm/mistral_api.hpp"

namespace orbelo {

namespace {
// The service's own words after its status may be long: the notice keeps a few lines.
constexpr std::size_t STT_CAUSE_MAX_CHARS = 160;
}  // namespace

SttTimings& stt_timings() {
    static SttTimings policy;
    return policy;
}

std::chrono::milliseconds stt_write_timeout(std::size_t audio_bytes) {
    const double mib = static_cast<double>(audio_bytes) / 1048576.0;
    // Takes up to half a MiB get the 15 s floor; 2 MiB gives 10 + 20 = 30 s, returned as 30000 ms.
    const double seconds = std::max(15.0, 10.0 + 10.0 * mib);
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

Result<std::string> transcribe(const std::string& audio_data, const std::string& model, const std::string& file_name,
                               const std::optional<std::string>& context_bias, const std::string& language) {
    auto key = require_api_key("mistral");
    if (!key) return tl::unexpected(key.error());

    HttpRequest request;
    request.method = "POST";
    request.url = mistral::base_url() + mistral::TRANSCRIPTIONS_PATH;
    request.bearer = *key;
    request.multipart.push_back({"file", audio_data, file_name, mistral::audio_content_type(file_name)});
    request.multipart.push_back({"model", model, {}, {}});
    if (!language.empty()) request.multipart.push_back({"language", language, {}, {}});
    if (context_bias && !context_bias->empty()) request.multipart.push_back({"context_bias", *context_bias, {}, {}});
    request.connect_timeout = STT_CONNECT_TIMEOUT;
    request.read_timeout = stt_timings().read_timeout;
    // The client has no separate send limit: the whole exchange is bounded by connect +
    // write + read, so the bound grows with the size of the take.
    request.total_timeout = STT_CONNECT_TIMEOUT + stt_write_timeout(audio_data.size()) + request.read_timeout;

    constexpr int tries = 2;
    // A placeholder that the first attempt overwrites.
    Result<HttpResponse> response = fail(ErrorKind::internal, "");
    for (int attempt = 1; attempt <= tries; ++attempt) {
        response = http_request(request);
        if (response) break;
        const ErrorKind kind = response.error().kind;
        const bool transient = kind == ErrorKind::timeout || kind == ErrorKind::network;
        // The last attempt returns its error here, so the loop is left only through the break and
        // response holds a reply below.
        if (!transient || attempt == tries) return tl::unexpected(response.error());
        const auto delay = stt_timings().retry_delay;
        console_line("⚠️ STT retry " + std::to_string(attempt) + "/" + std::to_string(tries) + " dans " +
                     std::to_string(delay.count() / 1000.0).substr(0, 3) + "s: " + response.error().message);
        std::this_thread::sleep_for(delay);
    }
    // A reply with an error status has already ended the loop, so it is reported at once and not
    // sent again.
    if (response->status != 200)
        return tl::unexpected(mistral::status_error(
            response->status, mistral::stt_status_text(response->status, response->body), response->body));
    auto parsed = parse_json(response->body);
    if (!parsed) return fail(ErrorKind::parse, "Réponse invalide de l'API Mistral", "transcription body");
    const Json& body = *parsed;
    // A reply without a text string is a success with empty text, not an error; run_processing
    // then tells the user the result is empty.
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) return std::string();
    return body["text"].get<std::string>();
}

std::string stt_failure_message(const Error& error) {
    // A blank message becomes "erreur inconnue", and the length limit applies to the cause alone,
    // not to the words before it.
    std::string cause = trim(error.message);
    if (cause.empty()) cause = "erreur inconnue";
    return "API transcription indisponible — " + utf8_truncate(cause, STT_CAUSE_MAX_CHARS);
}

}  // namespace orbelo
