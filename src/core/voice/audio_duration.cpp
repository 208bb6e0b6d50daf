#include "core/voice/audio_duration.hpp"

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

struct MemoryReader {
    const std::string* data;
    std::size_t pos = 0;
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    std::size_t left = r->data->size() - r->pos;
    if (left == 0) return AVERROR_EOF;
    std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, r->data->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(r->data->size());
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = static_cast<std::int64_t>(r->pos) + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return -1;
    }
    if (target < 0 || target > size) return -1;
    r->pos = static_cast<std::size_t>(target);
    return target;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

std::optional<double> audio_duration_seconds(const std::string& data) {
    if (data.empty()) return std::nullopt;
    av_log_set_level(AV_LOG_QUIET);
    MemoryReader reader{&data};
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!buffer) return std::nullopt;
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, &reader, read_packet, nullptr, seek));
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return std::nullopt;
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure the context is freed by avformat_open_input.
    if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
    int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::nullopt;
    const AVStream* s = format->streams[stream];

    // The end of the last packet, whatever the header says.
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    std::optional<std::int64_t> first;
    std::int64_t end = 0;
    bool any = false;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts != AV_NOPTS_VALUE) {
                if (!first || ts < *first) first = ts;
                const std::int64_t stop = ts + std::max<std::int64_t>(packet->duration, 0);
                end = any ? std::max(end, stop) : stop;
                any = true;
            }
        }
        av_packet_unref(packet.get());
    }
    if (any) return static_cast<double>(end - *first) * av_q2d(s->time_base);
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
        return static_cast<double>(s->duration) * av_q2d(s->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    return std::nullopt;
}

}  // namespace orbelo
