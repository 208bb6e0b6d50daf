#include "core/voice/meeting_recorder.hpp"

#include <cmath>
#include <set>

#include "base/log.hpp"

namespace orbelo {

namespace {

auto logger() {
    static auto l = get_logger("meeting");
    return l;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::set<MeetingRecorder*>& registry() {
    static std::set<MeetingRecorder*> r;
    return r;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

// Owns the file; the sizes in the header are rewritten after every chunk. The lock guards the
// queue only: the audio thread's push never waits for a write, however slow the disk.
struct MeetingRecorder::Writer {
    std::FILE* file = nullptr;  // the thread's while it runs; finish()'s once it has left
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool end = false;
    bool finished = false;  // the thread left its loop
    bool orphaned = false;  // finish() stopped waiting: the thread closes the file itself
    std::atomic<std::uint64_t> frames{0};
    std::thread thread;

    void write_sizes() {
        const std::uint64_t bytes = frames.load() * AUDIO_SAMPLE_WIDTH;
        const std::string header = wav_header(static_cast<std::uint32_t>(bytes));
        const long end_pos = std::ftell(file);
        std::fseek(file, 4, SEEK_SET);
        std::fwrite(header.data() + 4, 1, 4, file);
        std::fseek(file, 40, SEEK_SET);
        std::fwrite(header.data() + 40, 1, 4, file);
        std::fseek(file, end_pos, SEEK_SET);
        std::fflush(file);
    }

    void close_file() {
        if (!file) return;
        write_sizes();
        std::fclose(file);
        file = nullptr;
    }

    void run() {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return end || !queue.empty(); });
                if (queue.empty()) break;  // end marker reached
                chunk = std::move(queue.front());
                queue.pop_front();
            }
            if (!file) continue;
            if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
                logger()->error("[MeetingRecorder] écriture impossible");
                continue;
            }
            frames += chunk.size() / AUDIO_SAMPLE_WIDTH;
            write_sizes();
        }
        std::lock_guard lock(m);
        finished = true;
        if (orphaned) close_file();
        cv.notify_all();
    }

    // Closes the file after the thread finished or the wait ran out; nothing is written after
    // (a write under way when the wait runs out ends, then the thread closes the file).
    void finish(std::chrono::milliseconds wait) {
        std::unique_lock lock(m);
        end = true;
        cv.notify_all();
        const bool done = cv.wait_for(lock, wait, [&] { return finished; });
        queue.clear();  // a late writer finds the queue empty and leaves
        if (done)
            close_file();
        else
            orphaned = true;
        lock.unlock();
        if (done && thread.joinable())
            thread.join();
        else if (thread.joinable())
            thread.detach();
    }
};

MeetingRecorder::MeetingRecorder(AudioOpener opener) : opener_(std::move(opener)) {
    std::lock_guard lock(registry_mutex());
    registry().insert(this);
}

MeetingRecorder::~MeetingRecorder() {
    {
        std::lock_guard lock(registry_mutex());
        registry().erase(this);
    }
    stop();
}

void MeetingRecorder::on_block(const std::int16_t* samples, std::size_t count) {
    if (!recording_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire))
        return;  // a pause leaves no gap in the file
    auto w = std::atomic_load(&writer_);
    if (!w) return;
    std::string bytes(reinterpret_cast<const char*>(samples), count * AUDIO_SAMPLE_WIDTH);
    std::lock_guard lock(w->m);
    if (w->end) return;
    w->queue.push_back(std::move(bytes));
    w->cv.notify_one();
}

Result<bool> MeetingRecorder::start(const std::filesystem::path& output_path) {
    std::lock_guard lock(lock_);
    if (recording_.load()) return false;
    std::FILE* f = std::fopen(output_path.c_str(), "wb");
    if (!f) return fail(ErrorKind::io, "Impossible de créer le fichier d'enregistrement", output_path.string());
    const std::string header = wav_header(0);
    if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0) {
        std::fclose(f);
        return fail(ErrorKind::io, "Impossible de créer le fichier d'enregistrement", output_path.string());
    }
    auto w = std::make_shared<Writer>();
    w->file = f;
    // The thread keeps the writer alive: after a stop that stopped waiting, it closes the file.
    w->thread = start_thread("meeting_writer", [w] { w->run(); });
    std::atomic_store(&writer_, w);
    path_ = output_path;
    paused_.store(false);
    recording_.store(true);

    auto stream = opener_([this](const std::int16_t* s, std::size_t n, const char*, auto) { on_block(s, n); });
    if (!stream) {
        logger()->error("[MeetingRecorder] échec ouverture micro: {}", stream.error().detail);
        recording_.store(false);
        w->finish(std::chrono::milliseconds(2000));
        std::atomic_store(&writer_, std::shared_ptr<Writer>());
        // Nothing was recorded: no empty file is left for a script to be handed.
        std::error_code ec;
        std::filesystem::remove(output_path, ec);
        return false;
    }
    stream_ = std::move(*stream);
    logger()->info("[MeetingRecorder] démarré -> {}", output_path.string());
    return true;
}

MeetingResult MeetingRecorder::stop() {
    std::lock_guard lock(lock_);
    if (!recording_.load()) return {};
    recording_.store(false);
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    auto w = std::atomic_load(&writer_);
    double seconds = 0.0;
    if (w) {
        w->finish(WRITER_JOIN_TIMEOUT);
        seconds = static_cast<double>(w->frames.load()) / SAMPLE_RATE;
    }
    logger()->info("[MeetingRecorder] arrêté ({:.1f}s) -> {}", seconds, path_.string());
    return MeetingResult{path_.string(), round1(seconds)};
}

MeetingStatus MeetingRecorder::status() const {
    MeetingStatus s;
    s.recording = recording_.load();
    s.paused = paused_.load();
    auto w = std::atomic_load(&writer_);
    const double seconds = w ? static_cast<double>(w->frames.load()) / SAMPLE_RATE : 0.0;
    s.duration_s = round1(seconds);
    s.duration_warning = s.recording && seconds >= WARN_DURATION_S;
    return s;
}

void stop_all_meeting_recorders() {
    // Held throughout, so a recorder being destroyed waits for its stop here.
    std::lock_guard lock(registry_mutex());
    for (MeetingRecorder* r : registry()) r->stop();
}

}  // namespace orbelo
