// Engine.IO and Socket.IO packet codecs: wire texts as the reference client writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/socketio/packet.hpp"
#include "support/deep_json.hpp"

using orbelo::Json;
using namespace orbelo::sio;

namespace {

// Builds a JSON binary value, the kind the encoder takes out of the text and sends as an
// attachment.
Json bin(std::vector<std::uint8_t> bytes) { return Json::binary(std::move(bytes)); }

}  // namespace

TEST(EnginePayload, DecodesTextAndBinaryPacketsInOrder) {
    // The leading digit is the packet type (4 message, 2 ping, 3 pong), while "b" marks a base64
    // binary packet, which has no type digit: "bAQIDBA==" carries the bytes 1, 2, 3, 4.
    std::string body = std::string("4hello") + PAYLOAD_SEPARATOR + "2" + PAYLOAD_SEPARATOR +
                       "bAQIDBA==" + PAYLOAD_SEPARATOR + "3probe";
    auto packets = decode_polling_payload(body);
    ASSERT_TRUE(packets) << packets.error().detail;
    std::vector<EnginePacket> expected = {
        EnginePacket::text(EngineType::message, "hello"),
        EnginePacket::text(EngineType::ping),
        EnginePacket::bytes(std::string("\x01\x02\x03\x04", 4)),
        EnginePacket::text(EngineType::pong, "probe"),
    };
    EXPECT_EQ(*packets, expected);
    // Encoding must give back the very same text, so order, separators and base64 padding are all
    // checked at once.
    EXPECT_EQ(encode_polling_payload(expected), body);
}

TEST(EnginePayload, RefusesMalformedBodies) {
    const std::vector<std::string> bad = {
        "",                                        // empty body
        "abc",                                     // no type digit
        "9x",                                      // unknown type
        std::string("4a") + PAYLOAD_SEPARATOR,     // empty packet after a separator
        std::string(1, PAYLOAD_SEPARATOR) + "4a",  // empty packet before
        "bAQI",                                    // base64 missing its padding
        "bAQ=D",                                   // padding in the middle
        "b@@@@",                                   // outside the alphabet
    };
    for (const auto& body : bad) {
        EXPECT_FALSE(decode_polling_payload(body)) << "accepted: " << body;
    }
}

TEST(Base64, RoundTripsEveryPaddingLength) {
    // Lengths 0 to 3 cover the cases of the three-byte groups: one byte left over gives "==", two
    // give "=", none gives no padding. The last sample starts with a NUL byte, so its length is
    // passed explicitly; a plain literal would end there.
    for (std::string raw :
         {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10", 3)}) {
        auto back = base64_decode(base64_encode(raw));
        ASSERT_TRUE(back) << raw;
        EXPECT_EQ(*back, raw);
    }
    // Four bytes are one full group, "AQID", and one byte left over, "BA==".
    EXPECT_EQ(base64_encode("\x01\x02\x03\x04"), "AQIDBA==");
}

// One row per packet: wire text, and what it decodes to.
struct SioCase {
    std::string wire;
    SioType type;
    std::string nsp;
    // Absent and zero are different things: "30[]" is an acknowledgement with id 0, whereas
    // "2[\"hello\",1]" has no id.
    std::optional<std::uint64_t> id;
    // Absent when nothing follows the header, as in "0"; "30[]" has a payload, an empty array.
    std::optional<Json> data;
    // The count written before the '-', that is, the number of binary packets that must follow the
    // text.
    std::size_t attachments;
};

class SioDecodeTable : public ::testing::TestWithParam<SioCase> {};

TEST_P(SioDecodeTable, DecodesAndEncodesBack) {
    const auto& c = GetParam();
    auto p = decode_sio_text(c.wire);
    ASSERT_TRUE(p) << c.wire << ": " << p.error().detail;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->data, c.data);
    EXPECT_EQ(p->attachments, c.attachments);
    // Text alone holds no bytes: placeholders come out of decode_sio_text as ordinary objects, so
    // a packet that announces attachments cannot be written back from this result.
    if (c.attachments == 0) {
        EXPECT_EQ(encode_sio_packet(*p).text, c.wire);
    }
}

// The wire order is type, attachment count with '-', namespace with ',', acknowledgement id, then
// JSON. "212[\"hello\"]" is thus type 2 with id 12, "2/admin,3[...]" is an event in /admin with id
// 3, and "62-4[...]" is type 6 with two attachments and id 4.
INSTANTIATE_TEST_SUITE_P(
    Packets, SioDecodeTable,
    ::testing::Values(
        SioCase{"0", SioType::connect, "/", {}, {}, 0},
        SioCase{"0{\"token\":\"abc\"}", SioType::connect, "/", {}, Json{{"token", "abc"}}, 0},
        SioCase{"0/admin,", SioType::connect, "/admin", {}, {}, 0}, SioCase{"1", SioType::disconnect, "/", {}, {}, 0},
        SioCase{"2[\"hello\",1]", SioType::event, "/", {}, Json::array({"hello", 1}), 0},
        SioCase{"212[\"hello\"]", SioType::event, "/", 12, Json::array({"hello"}), 0},
        SioCase{"2/admin,3[\"x\",{\"a\":null}]", SioType::event, "/admin", 3, Json::array({"x", Json{{"a", nullptr}}}),
                0},
        SioCase{"37[\"ok\",true]", SioType::ack, "/", 7, Json::array({"ok", true}), 0},
        SioCase{"30[]", SioType::ack, "/", 0, Json::array(), 0},
        SioCase{"4{\"message\":\"no\"}", SioType::connect_error, "/", {}, Json{{"message", "no"}}, 0},
        SioCase{"51-[\"audio\",{\"_placeholder\":true,\"num\":0}]",
                SioType::binary_event,
                "/",
                {},
                Json::array({"audio", Json{{"_placeholder", true}, {"num", 0}}}),
                1},
        SioCase{"62-4[{\"_placeholder\":true,\"num\":1},{\"_placeholder\":true,\"num\":0}]", SioType::binary_ack, "/",
                4, Json::array({Json{{"_placeholder", true}, {"num", 1}}, Json{{"_placeholder", true}, {"num", 0}}}),
                2}));

TEST(SioDecode, RefusesMalformedPackets) {
    // Each row breaks one rule of the header or of the payload its type demands; the decoder must
    // report an error for it and not throw.
    const std::vector<std::string> bad = {
        "",
        "7",                         // unknown type
        "x[]",                       // not a digit
        "2",                         // event without payload
        "2[]",                       // event without a name
        "2[1,2]",                    // name not a string
        "2{\"a\":1}",                // event payload not an array
        "2[\"a\"",                   // truncated JSON
        "2[\"a\"]trailing",          // garbage after the JSON
        "1[\"x\"]",                  // disconnect with a payload
        "0[1]",                      // connect payload not an object
        "3[\"ok\"]",                 // ack without id
        "35{}",                      // ack payload not an array
        "5[\"a\"]",                  // binary event without attachment count
        "5x-[\"a\"]",                // count not a number
        "51[\"a\"]",                 // count without '-'
        "599999999-[\"a\"]",         // count past the limit
        "21234567890123456[\"a\"]",  // ack id past 2^53
        "2[\"\xff\xfe\"]",           // invalid UTF-8 in a string
    };
    for (const auto& wire : bad) {
        EXPECT_FALSE(decode_sio_text(wire)) << "accepted: " << wire;
    }
}

TEST(SioDecode, BoundsNestingAndObjectSize) {
    DecodeLimits limits;
    limits.max_depth = 8;
    limits.max_object_members = 3;
    // The event's own array counts as a level: 1 + 8 = 9 is over the limit of 8, while the shallow
    // text below reaches 1 + 6 = 7.
    std::string deep = "2[\"e\"," + std::string(8, '[') + std::string(8, ']') + "]";
    EXPECT_FALSE(decode_sio_text(deep, limits));
    std::string shallow = "2[\"e\"," + std::string(6, '[') + std::string(6, ']') + "]";
    EXPECT_TRUE(decode_sio_text(shallow, limits));
    EXPECT_FALSE(decode_sio_text("2[\"e\",{\"a\":1,\"b\":2,\"c\":3,\"d\":4}]", limits));
    // The member limit applies to each object by itself: two objects of three members pass
    // although they hold six together, where one object of four is refused above.
    EXPECT_TRUE(decode_sio_text("2[\"e\",{\"a\":1,\"b\":2,\"c\":3},{\"a\":1,\"b\":2,\"c\":3}]", limits));
    // A deeply nested document of the default limits' size must not exhaust the stack.
    std::string huge = "2[\"e\"," + std::string(200000, '[') + std::string(200000, ']') + "]";
    EXPECT_FALSE(decode_sio_text(huge));
    for (const auto& c : orbelo::test::deep_json_cases("2[\"e\",", "]"))
        EXPECT_FALSE(decode_sio_text(c.text)) << c.name;
    // The default limit must stay within the depth the rest of the program allows for JSON, so
    // raising one constant without the other fails here.
    EXPECT_LE(DecodeLimits{}.max_depth, orbelo::MAX_JSON_DEPTH);
}

TEST(SioBinary, EncodesAttachmentsInPlaceholderOrder) {
    SioPacket p;
    p.type = SioType::event;
    // Binary values sit at two different depths, so the test shows that numbering follows the walk
    // through the whole document: "first" gets 0, the list's element gets 1.
    p.data = Json::array({"audio", Json{{"first", bin({1, 2})}, {"list", Json::array({bin({3}), "x"})}}});
    auto engine = encode_sio_for_engine(p);
    ASSERT_EQ(engine.size(), 3u);
    // The packet was given as a plain event; its two binary values turn the type into 5 and put
    // the count "2-" in front of the payload.
    EXPECT_EQ(engine[0], EnginePacket::text(EngineType::message,
                                            "52-[\"audio\",{\"first\":{\"_placeholder\":true,\"num\":0},"
                                            "\"list\":[{\"_placeholder\":true,\"num\":1},\"x\"]}]"));
    EXPECT_EQ(engine[1], EnginePacket::bytes(std::string("\x01\x02", 2)));
    EXPECT_EQ(engine[2], EnginePacket::bytes(std::string("\x03", 1)));

    // And back through the decoder, as a client's stream would arrive.
    SioDecoder decoder;
    // The result has two layers: the outer one tells whether the input was accepted, the inner one
    // whether a packet is now complete. Here the text is accepted but two attachments are still
    // due.
    auto first = decoder.feed_text(engine[0].data);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value());
    EXPECT_TRUE(decoder.awaiting_attachments());
    ASSERT_TRUE(decoder.feed_binary(engine[1].data));
    auto done = decoder.feed_binary(engine[2].data);
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->type, SioType::binary_event);
    // The placeholders have been replaced by the received bytes, so the data equals the original,
    // although the type stays binary_event.
    EXPECT_EQ((*done)->data, p.data);
}

TEST(SioBinary, AckWithBinaryBecomesBinaryAck) {
    SioPacket p;
    p.type = SioType::ack;
    p.id = 9;
    p.data = Json::array({bin({0xff})});
    auto encoded = encode_sio_packet(p);
    // Type 6 with one attachment and id 9; the id comes after the '-' and before the payload.
    EXPECT_EQ(encoded.text, "61-9[{\"_placeholder\":true,\"num\":0}]");
    ASSERT_EQ(encoded.attachments.size(), 1u);
    EXPECT_EQ(encoded.attachments[0], "\xff");
}

TEST(SioBinary, DecoderRefusesBrokenAttachmentSequences) {
    // One input to the decoder: a binary frame or a text frame.
    struct Step {
        bool binary;
        std::string data;
    };
    // Some sequences can fail only at the second step, because a placeholder's num is of use only
    // when the bytes arrive; the loop below accepts a refusal at either step.
    const std::vector<std::vector<Step>> sequences = {
        {{true, "\x01"}},                                                                // attachment first
        {{false, "51-[\"a\",{\"_placeholder\":true,\"num\":0}]"}, {false, "2[\"b\"]"}},  // text instead
        {{false, "51-[\"a\",{\"_placeholder\":true,\"num\":3}]"}, {true, "\x01"}},       // num out of range
        {{false, "51-[\"a\",{\"_placeholder\":true,\"num\":-1}]"}, {true, "\x01"}},      // negative num
        {{false, "51-[\"a\",{\"_placeholder\":true,\"num\":\"0\"}]"}, {true, "\x01"}},   // num as text
        {{false, "50-[\"a\",{\"_placeholder\":true,\"num\":0}]"}},                       // none announced
    };
    for (const auto& steps : sequences) {
        SioDecoder decoder;
        bool refused = false;
        for (const auto& step : steps) {
            auto r = step.binary ? decoder.feed_binary(step.data) : decoder.feed_text(step.data);
            if (!r) {
                refused = true;
                break;
            }
        }
        EXPECT_TRUE(refused) << "accepted a sequence starting with " << steps[0].data;
        // The decoder is usable again afterwards.
        auto next = decoder.feed_text("2[\"ok\"]");
        // Had the refused packet stayed pending, this text would be taken for an interruption of
        // its attachments and be refused as well.
        EXPECT_TRUE(next && next->has_value());
    }
}

TEST(SioBinary, PlaceholderShapesOutsideBinaryPacketsStayPlainData) {
    auto p = decode_sio_text("2[\"a\",{\"_placeholder\":true,\"num\":0}]");
    ASSERT_TRUE(p);
    // Type 2 announces no attachments, so an application may send an object of this shape as its
    // own data and it must arrive unchanged.
    EXPECT_TRUE((*p->data)[1].is_object());
}

TEST(SioEncode, ReplacesInvalidUtf8InsteadOfThrowing) {
    SioPacket p;
    p.type = SioType::event;
    // The byte 0xff never occurs in valid UTF-8, and the JSON library's strict output mode throws
    // on it.
    p.data = Json::array({"e", std::string("a\xff")});
    EXPECT_NO_THROW(encode_sio_packet(p));
}

TEST(RandomId, IsUrlSafeAndDistinct) {
    std::string a = random_id();
    std::string b = random_id();
    // The tests for the server's handshake expect the same length for a session id.
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
    // The id is put into the query string as it is, so it must hold only characters that need no
    // escaping there.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}
