#pragma once
// The audio cue: a soft 440 Hz chime, generated once into the temporary folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

inline constexpr int CHIME_SAMPLE_RATE = 44100;
inline constexpr double CHIME_DURATION_S = 0.55;
inline constexpr const char* CHIME_FILE_NAME = "orbelo_chime_v2.wav";

// Mono 16-bit samples of the chime (24255 frames).
std::vector<std::int16_t> chime_samples();
// The whole WAV file: the 44-byte RIFF header and the samples, little-endian.
std::string chime_wav_bytes();

// The chime file in `folder` (default: the system temporary folder), written when missing; an
// existing file is used unchanged. Fails when it can be neither found nor written.
Result<std::filesystem::path> get_soft_chime_path(const std::filesystem::path& folder = {});
// Makes the file ahead of the first beep; failures ignored.
void warmup_chime();

}  // namespace orbelo
