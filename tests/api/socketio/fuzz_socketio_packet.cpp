// Fuzz entry point for the Engine.IO and Socket.IO decoders. The first byte picks the input's
// shape; every packet that decodes must encode again into something that decodes the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/socketio/packet.hpp"

using namespace orbelo::sio;

namespace {

SioType plain(SioType t) {
    if (t == SioType::binary_event) return SioType::event;
    if (t == SioType::binary_ack) return SioType::ack;
    return t;
}

void check_round_trip(const SioPacket& packet) {
    auto engine = encode_sio_for_engine(packet);
    SioDecoder decoder;
    std::optional<SioPacket> back;
    for (const auto& p : engine) {
        auto r = p.binary ? decoder.feed_binary(p.data) : decoder.feed_text(p.data);
        if (!r) std::abort();  // our own encoding must decode
        if (*r) back = std::move(**r);
    }
    if (!back || plain(back->type) != plain(packet.type) || back->nsp != packet.nsp || back->id != packet.id ||
        back->data.has_value() != packet.data.has_value())
        std::abort();
}

// Frames separated by NUL; a frame starting with 'B' is binary, anything else text.
void feed_frames(std::string_view rest) {
    SioDecoder decoder;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('\0', start);
        std::string_view frame =
            rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto r = (!frame.empty() && frame[0] == 'B') ? decoder.feed_binary(frame.substr(1)) : decoder.feed_text(frame);
        if (r && *r) check_round_trip(**r);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto packets = decode_polling_payload(rest);
            if (!packets) break;
            auto again = decode_polling_payload(encode_polling_payload(*packets));
            if (!again || *again != *packets) std::abort();
            SioDecoder decoder;
            for (const auto& p : *packets) {
                if (!p.binary && p.type != EngineType::message) continue;
                auto r = p.binary ? decoder.feed_binary(p.data) : decoder.feed_text(p.data);
                if (r && *r) check_round_trip(**r);
            }
            break;
        }
        case 1: {
            auto packet = decode_sio_text(rest);
            if (packet && packet->attachments == 0) check_round_trip(*packet);
            break;
        }
        default: feed_frames(rest); break;
    }
    return 0;
}
