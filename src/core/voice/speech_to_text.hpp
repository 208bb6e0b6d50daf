#pragma once
// One recorded take to the Mistral AI speech-to-text endpoint.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace orbelo {

inline constexpr std::chrono::milliseconds STT_CONNECT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds STT_READ_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds STT_POOL_TIMEOUT{5000};

// The pause before the one retry and the read bound; tests shorten them.
struct SttTimings {
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds read_timeout = STT_READ_TIMEOUT;
};
SttTimings& stt_timings();

// The larger of 15 s and 10 s + 10 s per MiB of audio.
std::chrono::milliseconds stt_write_timeout(std::size_t audio_bytes);

// The French transcription. Errors: the key store's error when no "mistral" key is set,
// kind http_status with the French status text for an error reply (not retried), the
// transport's time-out or network error after one retry.
Result<std::string> transcribe(const std::string& audio_data, const std::string& model = "voxtral-mini-latest",
                               const std::string& file_name = "audio.wav",
                               const std::optional<std::string>& context_bias = std::nullopt,
                               const std::string& language = "fr");

// What the user is told when a transcription failed for another reason than a missing key:
// "API transcription indisponible" and the cause (key refused, service unreachable, time-out,
// the service's own status), at most a few lines.
std::string stt_failure_message(const Error& error);

}  // namespace orbelo
