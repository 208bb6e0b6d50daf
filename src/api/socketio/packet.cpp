/*
 * Turns wire strings into packet structures and back, for both protocol layers. Incoming text goes
 * through decode_polling_payload or decode_engine_text, and the data of a message packet then goes
 * to SioDecoder, which parses it under limits, checks its shape and keeps a binary packet back
 * until its attachments are in. Outgoing packets take the reverse path through
 * encode_sio_for_engine, which pulls binary values out of the JSON. Bad input comes back as an
 * error Result. The two feed methods share one half-built packet, so they must be called in the
 * order of arrival.
 */
#include "api/socketio/packet.hpp"

#include <array>
#include <stdexcept>

namespace orbelo::sio {
namespace {

constexpr std::size_t MAX_ACK_ID_DIGITS = 15;  // stays below 2^53, the peer's largest safe integer

tl::unexpected<Error> bad_packet(std::string detail) {
    return fail(ErrorKind::parse, "Paquet Socket.IO invalide", std::move(detail));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Thrown from the parser callback to stop a document that goes past a limit.
struct LimitExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Enforces the limits while the text is being parsed, so an oversized document is abandoned early
// instead of being built whole and measured afterwards.
Result<Json> parse_limited(std::string_view text, const DecodeLimits& limits) {
    // Arrays add no counter: a key event belongs to the innermost open object, which is the last
    // entry.
    std::vector<std::size_t> members;  // member count of each open object
    auto callback = [&](int depth, Json::parse_event_t event, Json&) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The outermost container is reported at depth 0, so a limit of 64 admits 64
                // nested levels and stops at the 65th.
                if (static_cast<std::size_t>(depth) >= limits.max_depth)
                    throw LimitExceeded("imbrication trop profonde");
                if (event == Json::parse_event_t::object_start) members.push_back(0);
                break;
            case Json::parse_event_t::key:
                // Counted before the comparison: with a limit of 10000 the 10001st key stops the
                // parse. Repeated keys count each time.
                if (!members.empty() && ++members.back() > limits.max_object_members)
                    throw LimitExceeded("objet trop grand");
                break;
            case Json::parse_event_t::object_end:
                if (!members.empty()) members.pop_back();
                break;
            default: break;
        }
        // True keeps the element; the callback only counts or throws.
        return true;
    };
    try {
        // The last argument lets malformed JSON throw, which the handlers below turn into an
        // error.
        return Json::parse(text.begin(), text.end(), callback, true);
    } catch (const LimitExceeded& e) {
        return bad_packet(e.what());
    } catch (const std::exception& e) {
        return bad_packet(std::string("JSON: ") + e.what());
    }
}

bool is_placeholder(const Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("_placeholder");
    // Only a real boolean counts: {"_placeholder": 1} stays ordinary data.
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

Status fill_in(Json& value, std::vector<Bytes>& attachments, std::size_t depth) {
    // A bound of its own for the recursion, since fill_placeholders takes any document, not only
    // one that parse_limited has measured.
    if (depth > 256) return bad_packet("imbrication trop profonde");
    if (is_placeholder(value)) {
        auto num = value.find("num");
        // With two attachments the valid numbers are 0 and 1; a negative or fractional number is
        // refused before it can be used as an index.
        if (num == value.end() || !num->is_number_unsigned() || num->get<std::uint64_t>() >= attachments.size())
            return bad_packet("pièce jointe inconnue");
        // The attachment stays in the list, so two placeholders may name the same number.
        value = Json::binary(attachments[num->get<std::size_t>()]);
        return {};
    }
    if (value.is_array() || value.is_object()) {
        for (auto& child : value) {
            if (auto ok = fill_in(child, attachments, depth + 1); !ok) return ok;
        }
    }
    return {};
}

// Moves binary values out into `out`, leaving placeholders behind.
Json extract_binaries(const Json& value, std::vector<std::string>& out) {
    if (value.is_binary()) {
        const auto& bin = value.get_binary();
        out.emplace_back(bin.begin(), bin.end());
        // The bytes were appended just above, so the first binary gets number 0. The depth-first
        // walk thereby gives the numbers and the attachments the same order.
        return Json{{"_placeholder", true}, {"num", out.size() - 1}};
    }
    if (value.is_array()) {
        Json copy = Json::array();
        for (const auto& child : value) copy.push_back(extract_binaries(child, out));
        return copy;
    }
    if (value.is_object()) {
        Json copy = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) copy[it.key()] = extract_binaries(it.value(), out);
        return copy;
    }
    return value;
}

// Lets encode_sio_packet avoid copying the whole document when there is nothing to pull out.
bool contains_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_array() || value.is_object()) {
        for (const auto& child : value) {
            if (contains_binary(child)) return true;
        }
    }
    return false;
}

// Once this has passed, later code dereferences without testing: an event has a non-empty array
// that starts with a string, an acknowledgement has both an array and an id.
Status check_payload(const SioPacket& p) {
    const auto& d = p.data;
    switch (p.type) {
        case SioType::connect:
            if (d && !d->is_object()) return bad_packet("CONNECT: charge non objet");
            return {};
        case SioType::disconnect:
            if (d) return bad_packet("DISCONNECT: charge inattendue");
            return {};
        case SioType::connect_error:
            if (!d || !(d->is_object() || d->is_string())) return bad_packet("CONNECT_ERROR");
            return {};
        case SioType::event:
        case SioType::binary_event:
            if (!d || !d->is_array() || d->empty() || !(*d)[0].is_string())
                return bad_packet("EVENT: nom d'événement manquant");
            return {};
        case SioType::ack:
        case SioType::binary_ack:
            if (!d || !d->is_array()) return bad_packet("ACK: charge non tableau");
            if (!p.id) return bad_packet("ACK sans identifiant");
            return {};
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return bad_packet("type inconnu");
}

}  // namespace

// ---- Engine.IO -------------------------------------------------------------------------------

Result<EnginePacket> decode_engine_text(std::string_view text) {
    if (text.empty()) return bad_packet("paquet Engine.IO vide");
    char t = text[0];
    // The enumerators are the characters '0' to '6', so this check makes the cast below land on a
    // named type.
    if (t < '0' || t > '6') return bad_packet("type Engine.IO inconnu");
    return EnginePacket::text(static_cast<EngineType>(t), std::string(text.substr(1)));
}

std::string encode_engine_text(const EnginePacket& packet) {
    if (packet.binary) return packet.data;
    std::string out;
    out.reserve(packet.data.size() + 1);
    out.push_back(static_cast<char>(packet.type));
    out += packet.data;
    return out;
}

// One bad packet fails the whole body. An empty part is bad too, so an empty body or a trailing
// separator is refused. For example "4hi", the separator and "bAQ==" give a text message "hi" and
// a binary one holding the byte 1.
Result<std::vector<EnginePacket>> decode_polling_payload(std::string_view body) {
    std::vector<EnginePacket> packets;
    std::size_t start = 0;
    while (true) {
        std::size_t end = body.find(PAYLOAD_SEPARATOR, start);
        std::string_view part =
            body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The letter cannot be confused with a type, since types are digits.
        if (!part.empty() && part[0] == 'b') {
            auto raw = base64_decode(part.substr(1));
            if (!raw) return bad_packet("base64 invalide");
            packets.push_back(EnginePacket::bytes(std::move(*raw)));
        } else {
            auto packet = decode_engine_text(part);
            if (!packet) return tl::unexpected(packet.error());
            packets.push_back(std::move(*packet));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return packets;
}

std::string encode_polling_payload(const std::vector<EnginePacket>& packets) {
    std::string out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // An empty list gives an empty string, which the decoder above would refuse; handle_poll
        // therefore answers with at least a noop.
        if (i > 0) out.push_back(PAYLOAD_SEPARATOR);
        if (packets[i].binary) {
            out.push_back('b');
            out += base64_encode(packets[i].data);
        } else {
            out += encode_engine_text(packets[i]);
        }
    }
    return out;
}

// ---- Socket.IO -------------------------------------------------------------------------------

Result<SioPacket> decode_sio_text(std::string_view text, const DecodeLimits& limits) {
    if (text.empty()) return bad_packet("paquet vide");
    if (text[0] < '0' || text[0] > '6') return bad_packet("type Socket.IO inconnu");
    // The header is read strictly left to right. Given 51-/admin,12["a"] the type is 5 (binary
    // event), then come 1 attachment, namespace /admin, id 12, and the rest is JSON.
    SioPacket p;
    p.type = static_cast<SioType>(text[0] - '0');
    std::size_t pos = 1;

    if (p.type == SioType::binary_event || p.type == SioType::binary_ack) {
        std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        // At least one digit, at most six, then a dash. The length is checked before the
        // conversion, so std::stoul cannot overflow.
        if (pos == start || pos >= text.size() || text[pos] != '-' || pos - start > 6)
            return bad_packet("nombre de pièces jointes invalide");
        p.attachments = std::stoul(std::string(text.substr(start, pos - start)));
        if (p.attachments > limits.max_attachments) return bad_packet("trop de pièces jointes");
        ++pos;  // '-'
    }

    if (pos < text.size() && text[pos] == '/') {
        std::size_t comma = text.find(',', pos);
        // Without a comma the rest is all namespace: "0/admin" is a connect without payload.
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(pos));
            pos = text.size();
        } else {
            p.nsp = std::string(text.substr(pos, comma - pos));
            pos = comma + 1;
        }
    }

    // Nothing separates the id from the payload. No packet type accepts a bare number as payload,
    // so leading digits can only be an id.
    if (pos < text.size() && is_digit(text[pos])) {
        std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
        // Checked before std::stoull, which throws on a number beyond 64 bits.
        if (pos - start > MAX_ACK_ID_DIGITS) return bad_packet("identifiant d'accusé trop long");
        p.id = std::stoull(std::string(text.substr(start, pos - start)));
    }

    // Nothing left means no payload, which differs from the text "null": check_payload refuses a
    // JSON null for every type.
    if (pos < text.size()) {
        auto data = parse_limited(text.substr(pos), limits);
        if (!data) return tl::unexpected(data.error());
        p.data = std::move(*data);
    }
    if (auto ok = check_payload(p); !ok) return tl::unexpected(ok.error());
    return p;
}

Status fill_placeholders(Json& data, std::vector<Bytes>& attachments) { return fill_in(data, attachments, 0); }

EncodedSio encode_sio_packet(const SioPacket& packet) {
    EncodedSio out;
    SioType type = packet.type;
    std::optional<Json> stripped;  // the data with placeholders, only when it holds binaries
    if (packet.data && contains_binary(*packet.data)) {
        stripped = extract_binaries(*packet.data, out.attachments);
        if (type == SioType::event) type = SioType::binary_event;
        if (type == SioType::ack) type = SioType::binary_ack;
    }
    // Points into `stripped` or into the caller's packet, so data without binaries is written
    // without a copy.
    const Json* data = stripped ? &*stripped : (packet.data ? &*packet.data : nullptr);
    out.text.push_back(static_cast<char>('0' + static_cast<int>(type)));
    if (type == SioType::binary_event || type == SioType::binary_ack) {
        out.text += std::to_string(out.attachments.size());
        out.text.push_back('-');
    }
    // The root namespace is implied: event ["a",1] with id 7 becomes 27["a",1].
    if (!packet.nsp.empty() && packet.nsp != "/") {
        out.text += packet.nsp;
        out.text.push_back(',');
    }
    if (packet.id) out.text += std::to_string(*packet.id);
    // Invalid UTF-8 in a string is replaced; the default handler would make dump throw.
    if (data) out.text += data->dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
}

std::vector<EnginePacket> encode_sio_for_engine(const SioPacket& packet) {
    EncodedSio encoded = encode_sio_packet(packet);
    std::vector<EnginePacket> out;
    out.reserve(1 + encoded.attachments.size());
    // The attachments must follow their text directly, as a decoder like SioDecoder refuses other
    // text in between. Callers therefore queue the returned list in one piece.
    out.push_back(EnginePacket::text(EngineType::message, std::move(encoded.text)));
    for (auto& attachment : encoded.attachments) out.push_back(EnginePacket::bytes(std::move(attachment)));
    return out;
}

Result<std::optional<SioPacket>> SioDecoder::feed_text(std::string_view text) {
    // Both the half-built packet and this text are dropped, which leaves the decoder ready for a
    // new packet.
    if (pending_) {
        pending_.reset();
        buffers_.clear();
        return bad_packet("texte reçu à la place d'une pièce jointe");
    }
    auto packet = decode_sio_text(text, limits_);
    if (!packet) return tl::unexpected(packet.error());
    bool binary = packet->type == SioType::binary_event || packet->type == SioType::binary_ack;
    if (!binary) return std::optional<SioPacket>(std::move(*packet));
    // No binary message will come to complete such a packet, so it is finished here. buffers_ is
    // empty at this point, so any placeholder in it is refused as unknown.
    if (packet->attachments == 0) {
        if (auto ok = fill_placeholders(*packet->data, buffers_); !ok) return tl::unexpected(ok.error());
        return std::optional<SioPacket>(std::move(*packet));
    }
    pending_ = std::move(*packet);
    buffers_.clear();
    // Success with an empty optional means "wait for more", not an error.
    return std::optional<SioPacket>();
}

Result<std::optional<SioPacket>> SioDecoder::feed_binary(std::string_view bytes) {
    if (!pending_) return bad_packet("pièce jointe inattendue");
    buffers_.emplace_back(bytes.begin(), bytes.end());
    // The new attachment is already counted: of two announced, the first returns nothing and the
    // second completes the packet.
    if (buffers_.size() < pending_->attachments) return std::optional<SioPacket>();
    SioPacket packet = std::move(*pending_);
    // Cleared before the placeholders are filled, so a packet that fails there does not stay
    // pending.
    pending_.reset();
    auto ok = fill_placeholders(*packet.data, buffers_);
    buffers_.clear();
    if (!ok) return tl::unexpected(ok.error());
    return std::optional<SioPacket>(std::move(packet));
}

bool is_reserved_event(std::string_view name) {
    static constexpr std::array<std::string_view, 6> reserved = {"connect",       "connect_error", "disconnect",
                                                                 "disconnecting", "newListener",   "removeListener"};
    for (auto r : reserved) {
        if (r == name) return true;
    }
    return false;
}

// ---- helpers ---------------------------------------------------------------------------------

std::string random_id(std::size_t bytes) { return random_urlsafe_token(bytes); }

}  // namespace orbelo::sio
