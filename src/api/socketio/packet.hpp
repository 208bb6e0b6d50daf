#pragma once
// Engine.IO 4 and Socket.IO 5 packet codecs. Pure functions over strings: no I/O, no threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::sio {

using Bytes = std::vector<std::uint8_t>;

// ---- Engine.IO -------------------------------------------------------------------------------

enum class EngineType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct EnginePacket {
    EngineType type = EngineType::message;
    std::string data;     // text after the type digit, or the raw bytes of a binary message
    bool binary = false;  // a binary message (WebSocket binary frame, "b" + base64 when polling)

    static EnginePacket text(EngineType type, std::string data = {}) {
        return EnginePacket{type, std::move(data), false};
    }
    static EnginePacket bytes(std::string raw) { return EnginePacket{EngineType::message, std::move(raw), true}; }
    bool operator==(const EnginePacket&) const = default;
};

// The record separator between packets of a polling payload.
inline constexpr char PAYLOAD_SEPARATOR = '\x1e';

// One text packet ("4hello", "2probe", "6").
Result<EnginePacket> decode_engine_text(std::string_view text);
// The type digit followed by the data; binary packets are not text and give their raw bytes.
std::string encode_engine_text(const EnginePacket& packet);

// A polling body: packets separated by PAYLOAD_SEPARATOR, binary ones as "b" + base64.
Result<std::vector<EnginePacket>> decode_polling_payload(std::string_view body);
std::string encode_polling_payload(const std::vector<EnginePacket>& packets);

// ---- Socket.IO -------------------------------------------------------------------------------

enum class SioType : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

// One Socket.IO packet. `data` may hold binary values (Json::binary): encoding turns each into a
// placeholder plus an attachment, decoding puts the attachments back in their places.
struct SioPacket {
    SioType type = SioType::event;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;  // acknowledgement id
    std::optional<Json> data;         // absent when the packet carries no payload
    std::size_t attachments = 0;      // announced by a binary packet's header (decoding only)
};

struct DecodeLimits {
    std::size_t max_attachments = 64;        // per binary packet
    std::size_t max_depth = 64;              // nesting of arrays and objects
    std::size_t max_object_members = 10000;  // per object (key lookups are linear in it)
};

// Decodes the text part of one packet; a binary packet comes back with data still holding its
// placeholders and `attachments` set. Checks each type's payload shape.
Result<SioPacket> decode_sio_text(std::string_view text, const DecodeLimits& limits = {});

// Replaces every {"_placeholder": true, "num": n} in data with attachment n.
Status fill_placeholders(Json& data, std::vector<Bytes>& attachments);

struct EncodedSio {
    std::string text;                      // type, attachment count, namespace, id, JSON
    std::vector<std::string> attachments;  // raw bytes, in placeholder order
};
// Binary values inside data make the packet binary_event / binary_ack.
EncodedSio encode_sio_packet(const SioPacket& packet);
// The same, as Engine.IO message packets: the text one first, then one per attachment.
std::vector<EnginePacket> encode_sio_for_engine(const SioPacket& packet);

// Reassembles binary packets from a stream of Engine.IO messages.
class SioDecoder {
public:
    explicit SioDecoder(DecodeLimits limits = {}) : limits_(limits) {}

    // A complete packet, or nothing while attachments are still awaited.
    Result<std::optional<SioPacket>> feed_text(std::string_view text);
    Result<std::optional<SioPacket>> feed_binary(std::string_view bytes);
    bool awaiting_attachments() const { return pending_.has_value(); }

private:
    DecodeLimits limits_;
    std::optional<SioPacket> pending_;
    std::vector<Bytes> buffers_;
};

// Event names a peer may not use: they name the connection's own life-cycle.
bool is_reserved_event(std::string_view name);

// ---- helpers ---------------------------------------------------------------------------------

using orbelo::base64_decode;
using orbelo::base64_encode;
// `bytes` random bytes in URL-safe base64 without padding.
std::string random_id(std::size_t bytes = 15);

}  // namespace orbelo::sio
