/*
 * Synthesises a short decaying tone, wraps it as a WAV and keeps one copy on disk. The path lookup
 * writes the file only when it is missing, and remembers the location for the default folder under
 * a mutex, so the warm-up and a later beep share the same file.
 */
#include "ui/chime.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace orbelo {

namespace {

// Never destroyed: a detached beep thread may still read it while the process exits.
struct ChimeCache {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};
ChimeCache& chime_cache() {
    static auto* cache = new ChimeCache();
    return *cache;
}

}  // namespace

std::vector<std::int16_t> chime_samples() {
    const int n = static_cast<int>(CHIME_SAMPLE_RATE * CHIME_DURATION_S);
    // 44100 * 0.005 is 220.5, cut to 220 samples; the minimum of 1 keeps the division below valid.
    const int attack = std::max(1, static_cast<int>(CHIME_SAMPLE_RATE * 0.005));
    std::vector<std::int16_t> samples(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / CHIME_SAMPLE_RATE;
        // A linear rise from 0 avoids a click at the start, then the level decays with a 0.15 s
        // time constant, to about 0.026 at 0.55 s. The 0.04 gain puts the peak near 1310 of 32767.
        const double e = i < attack ? static_cast<double>(i) / attack : std::exp(-(t - 0.005) / 0.15);
        double v = std::sin(2 * std::numbers::pi * 440 * t) * e * 0.04;
        v = std::clamp(v, -1.0, 1.0);
        samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::trunc(v * 32767));
    }
    return samples;
}

std::string chime_wav_bytes() { return encode_wav(chime_samples(), CHIME_SAMPLE_RATE); }

Result<std::filesystem::path> get_soft_chime_path(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool default_folder = folder.empty();
    ChimeCache& cache = chime_cache();
    // Held through the write as well, so two threads cannot both generate the file.
    std::lock_guard lock(cache.mutex);
    // The file is checked again even when cached, because temporary folders get cleaned.
    if (default_folder && cache.path && std::filesystem::exists(*cache.path, ec)) return *cache.path;
    const auto dir = default_folder ? std::filesystem::temp_directory_path(ec) : folder;
    const auto path = dir / CHIME_FILE_NAME;
    // Contents are not compared, so a changed waveform reaches existing installations only under a
    // new CHIME_FILE_NAME.
    if (!std::filesystem::exists(path, ec)) {
        std::printf("[CHIME] Génération initiale du wav: %s\n", path.c_str());
        std::fflush(stdout);
        auto written = write_file_atomic(path, chime_wav_bytes());
        if (!written) {
            get_logger("chime")->warn("[CHIME] Impossible de générer le chime: {}", written.error().detail);
            return tl::unexpected(written.error());
        }
    }
    if (default_folder) cache.path = path;
    return path;
}

void warmup_chime() { (void)get_soft_chime_path(); }

}  // namespace orbelo
