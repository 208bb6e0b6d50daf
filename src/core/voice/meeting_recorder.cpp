#include "core/voice/meeting_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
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

constexpr std::size_t WAV_HEADER_BYTES = 44;

}  // namespace

// Owns the file; the sizes in the header are rewritten after every chunk. The lock guards the
// queue and the failure: the audio thread's push never waits for a write, however slow the disk.
struct MeetingRecorder::Writer {
    int fd = -1;            // the thread's while it runs; finish()'s once it has left
    bool seekable = false;  // a plain file, whose header is rewritten in place (not a pipe)
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool end = false;
    bool finished = false;  // the thread left its loop
    bool orphaned = false;  // finish() stopped waiting: the thread closes the file itself
    std::atomic<std::uint64_t> frames{0};
    std::optional<std::string> failure;  // the first write that failed, said for the user
    std::atomic<bool> failed{false};
    std::thread thread;

    void fail(const char* step, int err) {
        const std::string why = system_error_text(err);
        {
            std::lock_guard lock(m);
            if (failure) return;
            failure = why;
        }
        failed.store(true);
        logger()->error(
            "[MeetingRecorder] écriture impossible ({}) après {:.1f}s: {} ; l'enregistrement garde ce qui "
            "est écrit",
            step, static_cast<double>(frames.load()) / AUDIO_SAMPLE_RATE, std::strerror(err));
    }

    std::optional<std::string> problem() {
        std::lock_guard lock(m);
        return failure;
    }

    // The header's two sizes, for the frames written; they overwrite bytes already on disk.
    void write_sizes() {
        if (!seekable) return;
        const std::uint64_t bytes = frames.load() * AUDIO_SAMPLE_WIDTH;
        const std::string header = wav_header(static_cast<std::uint32_t>(bytes), AUDIO_SAMPLE_RATE, AUDIO_CHANNELS);
        if (::pwrite(fd, header.data() + 4, 4, 4) != 4 || ::pwrite(fd, header.data() + 40, 4, 40) != 4)
            fail("header", errno);
    }

    // The chunk appended; on a failure, the whole frames that reached the disk are kept and a
    // frame cut in half is taken off, so the file ends where its header says.
    void append(const std::string& chunk) {
        std::size_t done = 0;
        int err = 0;
        while (done < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        const std::uint64_t whole = done / AUDIO_SAMPLE_WIDTH;
        frames += whole;
        if (err == 0) return;
        if (seekable && done % AUDIO_SAMPLE_WIDTH != 0) {
            const off_t length = static_cast<off_t>(WAV_HEADER_BYTES + frames.load() * AUDIO_SAMPLE_WIDTH);
            if (::ftruncate(fd, length) != 0 || ::lseek(fd, length, SEEK_SET) < 0) fail("truncate", errno);
        }
        fail("write", err);
    }

    void close_file() {
        if (fd < 0) return;
        write_sizes();
        if (seekable && ::fsync(fd) != 0 && errno != EINVAL) fail("fsync", errno);
        if (::close(fd) != 0 && errno != EINTR) fail("close", errno);
        fd = -1;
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
            // After a failed write nothing more is written: the file ends with no gap in it.
            if (fd < 0 || failed.load()) continue;
            append(chunk);
            write_sizes();
        }
        std::unique_lock lock(m);
        finished = true;
        const bool closes = orphaned;
        cv.notify_all();
        lock.unlock();
        if (closes) close_file();
    }

    // Closes the file after the thread finished or the wait ran out; nothing is written after
    // (a write under way when the wait runs out ends, then the thread closes the file).
    void finish(std::chrono::milliseconds wait) {
        std::unique_lock lock(m);
        end = true;
        cv.notify_all();
        const bool done = cv.wait_for(lock, wait, [&] { return finished; });
        queue.clear();  // a late writer finds the queue empty and leaves
        if (done) {
            lock.unlock();
            close_file();
        } else {
            orphaned = true;
            lock.unlock();
        }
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
    // What is made here and refused goes again: no empty file is left for a script to be handed.
    struct stat before {};
    const bool existed = ::lstat(output_path.c_str(), &before) == 0;
    auto refused = [&](int err) {
        if (!existed) ::unlink(output_path.c_str());
        logger()->error("[MeetingRecorder] création impossible de {}: {}", output_path.string(), std::strerror(err));
        return fail(ErrorKind::io, "Impossible de créer le fichier d'enregistrement : " + system_error_text(err),
                    output_path.string() + ": " + std::strerror(err));
    };
    const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refused(errno);
    auto w = std::make_shared<Writer>();
    w->fd = fd;
    struct stat st {};
    w->seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The user's alone, whatever the umask.
    if (w->seekable) ::fchmod(fd, 0600);
    const std::string header = wav_header(0, AUDIO_SAMPLE_RATE, AUDIO_CHANNELS);
    std::size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ::write(fd, header.data() + done, header.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return refused(err);
        }
        done += static_cast<std::size_t>(n);
    }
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

namespace {

std::string seconds_text(double seconds) {
    std::string text = fmt::format("{:.1f}", seconds);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

}  // namespace

MeetingResult MeetingRecorder::stop() {
    std::lock_guard lock(lock_);
    if (!recording_.load()) return {};
    recording_.store(false);
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    auto w = std::atomic_load(&writer_);
    MeetingResult result{path_.string(), 0.0, std::nullopt};
    if (w) {
        w->finish(WRITER_JOIN_TIMEOUT);
        const std::uint64_t frames = w->frames.load();
        const double seconds = static_cast<double>(frames) / SAMPLE_RATE;
        result.duration_s = round1(seconds);
        if (auto why = w->problem()) {
            if (frames == 0) {
                // Not a frame of audio: the file goes, nothing is handed on.
                std::error_code ec;
                std::filesystem::remove(path_, ec);
                result.path.reset();
                result.problem = "Rien n'a été enregistré : " + *why + ".";
            } else {
                result.problem = "L'enregistrement s'est arrêté d'écrire à " + seconds_text(seconds) + " s : " + *why +
                                 ". Les " + seconds_text(seconds) + " s enregistrées sont gardées.";
            }
            logger()->error("[MeetingRecorder] arrêté ({:.1f}s gardées, écriture en échec: {}) -> {}", seconds, *why,
                            path_.string());
            return result;
        }
    }
    logger()->info("[MeetingRecorder] arrêté ({:.1f}s) -> {}", result.duration_s, path_.string());
    return result;
}

MeetingStatus MeetingRecorder::status() const {
    MeetingStatus s;
    s.recording = recording_.load();
    s.paused = paused_.load();
    auto w = std::atomic_load(&writer_);
    const double seconds = w ? static_cast<double>(w->frames.load()) / SAMPLE_RATE : 0.0;
    s.duration_s = round1(seconds);
    s.duration_warning = s.recording && seconds >= WARN_DURATION_S;
    if (w && w->failed.load())
        if (auto why = w->problem())
            s.problem = "L'enregistrement n'écrit plus depuis " + seconds_text(seconds) + " s : " + *why +
                        ". Arrêtez-le : ce qui est écrit est gardé.";
    return s;
}

void stop_all_meeting_recorders() {
    // Held throughout, so a recorder being destroyed waits for its stop here.
    std::lock_guard lock(registry_mutex());
    for (MeetingRecorder* r : registry()) r->stop();
}

}  // namespace orbelo
