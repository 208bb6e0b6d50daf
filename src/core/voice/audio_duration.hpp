#pragma once
// The playing time of an audio file held in memory (WAV, WebM, Ogg, MP3, ...), read by
// demuxing it with libavformat: the container's own duration is not trusted, since browser
// recordings (WebM from MediaRecorder) carry none.
#include <optional>
#include <string>

namespace orbelo {

// Seconds of audio, or nothing when the data is not a readable audio container.
std::optional<double> audio_duration_seconds(const std::string& data);

}  // namespace orbelo
