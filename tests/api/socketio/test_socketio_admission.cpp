// The session table's admission: per-address bound, and the room kept for loopback and the
// paired phone's address against handshakes (which need no token) from many addresses. The
// addresses are only strings handed to the table: nothing goes on a network.
#include <gtest/gtest.h>

#include <string>

#include "api/socketio/admission.hpp"

using namespace orbelo::sio;

namespace {

std::string lan(int i) { return "198.18." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }

// Handshakes from `addresses` addresses, `each` from every one, in turns; how many got in.
int flood(SessionAdmission& table, int addresses, int each, int first = 0) {
    int admitted = 0;
    for (int round = 0; round < each; ++round)
        for (int a = first; a < first + addresses; ++a)
            if (table.may_open(lan(a))) {
                table.opened(lan(a));
                ++admitted;
            }
    return admitted;
}

TEST(SessionAdmission, FloodsFromManyAddressesLeaveRoomForLoopbackAndThePairedPhone) {
    const std::string phone = "198.18.250.9";
    struct Case {
        const char* label;
        int addresses, each;
        int admitted;      // of the flood
        bool newcomer_in;  // a LAN address seen for the first time, after the flood
    };
    // 512 places, 8 per address (32 for loopback), the last 64 kept.
    const Case cases[] = {
        {"800 handshakes from 40 addresses", 40, 20, 40 * 8, true},
        {"8 from each of 100 addresses", 100, 8, 448, false},
        {"one each from 2000 addresses", 2000, 1, 448, false},
    };
    for (const auto& c : cases) {
        SessionAdmission table;
        table.opened(phone);
        table.trust(phone);
        table.closed(phone);
        EXPECT_EQ(flood(table, c.addresses, c.each), c.admitted) << c.label;
        EXPECT_EQ(table.may_open("198.18.200.1"), c.newcomer_in) << c.label;
        // Loopback and the paired phone still get in, each up to its own bound.
        for (const auto& [kept, bound] : {std::pair{std::string("127.0.0.1"), 32}, std::pair{phone, 8}}) {
            for (int i = 0; i < bound; ++i) {
                ASSERT_TRUE(table.may_open(kept)) << c.label << " " << kept << " " << i;
                table.opened(kept);
            }
            EXPECT_FALSE(table.may_open(kept)) << c.label << " " << kept;
        }
    }
}

TEST(SessionAdmission, TheTableStaysBoundedAndClosingGivesRoomBack) {
    SessionAdmission table(
        {.max_sessions = 10, .per_address = 4, .per_loopback = 4, .reserved = 4, .trusted_addresses = 2});
    EXPECT_EQ(flood(table, 10, 4), 6);
    EXPECT_FALSE(table.may_open(lan(50)));
    for (int i = 0; i < 4; ++i) table.opened("127.0.0.1");
    EXPECT_EQ(table.size(), 10u);
    EXPECT_FALSE(table.may_open("127.0.0.2")) << "loopback too, once the whole table is taken";
    table.closed("127.0.0.1");
    EXPECT_TRUE(table.may_open("::ffff:127.0.0.1"));
    for (int i = 0; i < 3; ++i) table.closed("127.0.0.1");
    EXPECT_FALSE(table.may_open(lan(50))) << "the kept places are the table's last ones";
    table.closed(lan(0));
    EXPECT_TRUE(table.may_open(lan(50)));
    // A closing for an address holding nothing changes nothing.
    table.closed("203.0.113.1");
    EXPECT_EQ(table.size(), 5u);

    // Only the last accepted addresses stay trusted.
    table.trust("198.18.1.1");
    table.trust("198.18.1.2");
    table.trust("198.18.1.1");
    table.trust("198.18.1.3");
    EXPECT_TRUE(table.trusted("198.18.1.1"));
    EXPECT_TRUE(table.trusted("198.18.1.3"));
    EXPECT_FALSE(table.trusted("198.18.1.2"));
}

}  // namespace
