/*
 * Measures the playing time of audio held in a string by letting libavformat demux it through
 * custom read and seek callbacks. The library is opened on the first call, and its functions are
 * reached through a table of pointers that is kept for the whole process. The measure walks
 * through the packets of the best audio stream and takes the span from the earliest start to the
 * latest end. Durations declared by the container are used only when no packet carries a
 * timestamp. Failures on the way, from a missing library to unreadable data, give an empty result.
 */
#include "core/voice/audio_duration.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace orbelo {

namespace {

constexpr int IO_BUFFER_BYTES = 16384;

// Opened on the first measure: its codecs bring some hundred libraries the rest of the program
// never needs, and the start-up would load them all.
constexpr const char* AVFORMAT_LIBRARY = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Each pointer takes its type from the libavformat headers, so the table matches the major version
// named in AVFORMAT_LIBRARY.
struct Av {
    decltype(&::av_log_set_level) log_set_level = nullptr;
    decltype(&::av_malloc) malloc = nullptr;
    decltype(&::av_free) free = nullptr;
    decltype(&::av_freep) freep = nullptr;
    decltype(&::avio_alloc_context) io_alloc = nullptr;
    decltype(&::avio_context_free) io_free = nullptr;
    decltype(&::avformat_alloc_context) format_alloc = nullptr;
    decltype(&::avformat_open_input) open_input = nullptr;
    decltype(&::avformat_close_input) close_input = nullptr;
    decltype(&::avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&::av_find_best_stream) find_best_stream = nullptr;
    decltype(&::av_read_frame) read_frame = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::av_packet_unref) packet_unref = nullptr;
};

template <class F>
bool bind(void* library, const char* name, F& fn) {
    // dlsym returns an untyped address; the cast is right only if name is the function that F was
    // declared from.
    fn = reinterpret_cast<F>(dlsym(library, name));
    return fn != nullptr;
}

// Null when the library or one of its functions is missing; the handle is kept for good.
const Av* av() {
    // Runs once, even with concurrent first calls. A failure is remembered too: a library
    // installed later is seen only after a restart.
    static const Av* loaded = []() -> const Av* {
        // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a measure;
        // RTLD_LOCAL keeps the library's symbols out of the program's global scope.
        void* library = dlopen(AVFORMAT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        auto* api = new Av();
        // The dependencies of libavformat (libavcodec, libavutil) answer through its handle.
        const bool ok =
            bind(library, "av_log_set_level", api->log_set_level) && bind(library, "av_malloc", api->malloc) &&
            bind(library, "av_free", api->free) && bind(library, "av_freep", api->freep) &&
            bind(library, "avio_alloc_context", api->io_alloc) && bind(library, "avio_context_free", api->io_free) &&
            bind(library, "avformat_alloc_context", api->format_alloc) &&
            bind(library, "avformat_open_input", api->open_input) &&
            bind(library, "avformat_close_input", api->close_input) &&
            bind(library, "avformat_find_stream_info", api->find_stream_info) &&
            bind(library, "av_find_best_stream", api->find_best_stream) &&
            bind(library, "av_read_frame", api->read_frame) && bind(library, "av_packet_alloc", api->packet_alloc) &&
            bind(library, "av_packet_free", api->packet_free) && bind(library, "av_packet_unref", api->packet_unref);
        if (!ok) {
            delete api;
            return nullptr;
        }
        // The log level is global to libavutil, so this silences its messages for each user of
        // this copy of the library.
        api->log_set_level(AV_LOG_QUIET);
        return api;
    }();
    return loaded;
}

// The cursor shared by read_packet and seek. It only points at the string, which must outlive the
// demuxing; pos stays between 0 and the string's size.
struct MemoryReader {
    const std::string* data;
    std::size_t pos = 0;
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    std::size_t left = r->data->size() - r->pos;
    // libavformat expects AVERROR_EOF at the end, not a count of 0.
    if (left == 0) return AVERROR_EOF;
    // The last read is usually short: with 20000 bytes and a 16384-byte buffer, the calls return
    // 16384, then 3616, then the end.
    std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, r->data->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(r->data->size());
    // With AVSEEK_SIZE the call asks for the total size and must not move the cursor.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    // AVSEEK_FORCE is only a hint added to whence, so it is masked out before the comparison.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = static_cast<std::int64_t>(r->pos) + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return -1;
    }
    // The end itself is a valid position, where the next read reports the end of the data. A
    // refused seek leaves pos where it was.
    if (target < 0 || target > size) return -1;
    r->pos = static_cast<std::size_t>(target);
    return target;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        // libavformat may have replaced the buffer given at creation, so the one to free is the
        // one the context holds now. avio_context_free does not free it.
        av()->freep(&io->buffer);
        av()->io_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { av()->close_input(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av()->packet_free(&p); }
};

}  // namespace

std::optional<double> audio_duration_seconds(const std::string& data) {
    if (data.empty()) return std::nullopt;
    const Av* api = av();
    if (!api) return std::nullopt;
    // Declared before io and format, so it is destroyed after both and the callbacks never see a
    // dead reader.
    MemoryReader reader{&data};
    auto* buffer = static_cast<unsigned char*>(api->malloc(IO_BUFFER_BYTES));
    if (!buffer) return std::nullopt;
    std::unique_ptr<AVIOContext, IoDeleter> io(
        api->io_alloc(buffer, IO_BUFFER_BYTES, 0, &reader, read_packet, nullptr, seek));
    if (!io) {
        // No context took the buffer over, so it is still ours to free.
        api->free(buffer);
        return std::nullopt;
    }
    AVFormatContext* raw = api->format_alloc();
    if (!raw) return std::nullopt;
    raw->pb = io.get();
    // With this flag avformat_close_input leaves pb alone, and io stays its only owner.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure the context is freed by avformat_open_input.
    if (api->open_input(&raw, nullptr, nullptr, nullptr) < 0) return std::nullopt;
    // Declared after io, so the format context is closed first, while the I/O it points to still
    // exists.
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
    if (api->find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
    int stream = api->find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::nullopt;
    const AVStream* s = format->streams[stream];

    // The end of the last packet, whatever the header says.
    std::unique_ptr<AVPacket, PacketDeleter> packet(api->packet_alloc());
    if (!packet) return std::nullopt;
    std::optional<std::int64_t> first;
    std::int64_t end = 0;
    bool any = false;
    while (api->read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            // The presentation time is preferred; the decoding time stands in for packets that
            // lack one.
            std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts != AV_NOPTS_VALUE) {
                // The minimum is kept rather than the first value seen, since packets need not
                // come in time order.
                if (!first || ts < *first) first = ts;
                const std::int64_t stop = ts + std::max<std::int64_t>(packet->duration, 0);
                // The first end is taken as it is: a maximum against the initial 0 would be wrong
                // when the timestamps are negative.
                end = any ? std::max(end, stop) : stop;
                any = true;
            }
        }
        // av_read_frame hands over a new reference each time, so packets of other streams are
        // released here as well.
        api->packet_unref(packet.get());
    }
    // Timestamps count in units of time_base. With 1/1000, a first packet at 20 and a last one at
    // 980 lasting 20 give (1000 - 20) / 1000 = 0.98 s.
    if (any) return static_cast<double>(end - *first) * av_q2d(s->time_base);
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
        return static_cast<double>(s->duration) * av_q2d(s->time_base);
    // The container's duration is in AV_TIME_BASE units (microseconds), not in the stream's time
    // base.
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    return std::nullopt;
}

}  // namespace orbelo
