/*
 * Checks the ISO 8601 formatting and parsing helpers against instants built in UTC. The fixture
 * sets the process time zone to Europe/Paris, so local results do not depend on the machine's own
 * zone. Formatting, parsing and refusal are tested apart, then formatted text is parsed again to
 * show that both sides agree.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "support/env_guard.hpp"

namespace orbelo {
namespace {

using namespace std::chrono;

// Runs a test in Europe/Paris (CET +01:00 in winter, CEST +02:00 in summer).
class ParisTime : public ::testing::Test {
protected:
    // tzset makes the C library read TZ again; without it, a zone loaded earlier in the program
    // could stay in use for local times.
    void SetUp() override {
        env_.set("TZ", "Europe/Paris");
        ::tzset();
    }
    void TearDown() override { ::tzset(); }

private:
    test::EnvGuard env_;
};

// Adds the clock fields to the calendar day with no time zone involved, so expected values do not
// depend on TZ.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return time_point_cast<system_clock::duration>(sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) +
                                                   microseconds(us));
}

TEST_F(ParisTime, FormatsLikePythonIsoformat) {
    const SystemTime winter = utc(2026, 12, 15, 9, 30, 0, 123456);
    EXPECT_EQ(iso_utc(winter), "2026-12-15T09:30:00.123456+00:00");
    EXPECT_EQ(iso_local(winter), "2026-12-15T10:30:00.123456");
    EXPECT_EQ(iso_local_offset(winter), "2026-12-15T10:30:00.123456+01:00");

    // Python leaves the fraction out when the microseconds are zero.
    const SystemTime summer = utc(2026, 7, 1, 22, 5, 9);
    // Paris is two hours ahead, so 22:05:09 on 1 July becomes 00:05:09 on 2 July: the local date
    // moves too.
    EXPECT_EQ(iso_utc(summer), "2026-07-01T22:05:09+00:00");
    EXPECT_EQ(iso_local(summer), "2026-07-02T00:05:09");
    EXPECT_EQ(iso_local_offset(summer), "2026-07-02T00:05:09+02:00");

    EXPECT_EQ(iso_utc(utc(2026, 1, 1, 0, 0, 0, 7)), "2026-01-01T00:00:00.000007+00:00");
    // Before the epoch the microseconds still count forward from the second.
    EXPECT_EQ(iso_utc(SystemTime(microseconds(-1))), "1969-12-31T23:59:59.999999+00:00");
}

TEST_F(ParisTime, ParsesTheAcceptedForms) {
    struct Case {
        const char* text;
        SystemTime expected;
    };
    // The offset is subtracted to reach UTC: 10:30 at +01:00 is 09:30, and so is 04:00 at -05:30.
    // Fraction digits past the sixth are dropped, not rounded: .1234567 gives 123456 microseconds.
    // Text without an offset is read as Paris time.
    const std::vector<Case> cases = {
        {"2026-12-15T09:30:00.123456+00:00", utc(2026, 12, 15, 9, 30, 0, 123456)},
        {"2026-12-15T09:30:00Z", utc(2026, 12, 15, 9, 30, 0)},
        {"2026-12-15T10:30:00+01:00", utc(2026, 12, 15, 9, 30, 0)},
        {"2026-12-15T10:30:00+0100", utc(2026, 12, 15, 9, 30, 0)},
        {"2026-12-15T04:00:00-05:30", utc(2026, 12, 15, 9, 30, 0)},
        {"2026-12-15 09:30:00.5Z", utc(2026, 12, 15, 9, 30, 0, 500000)},
        {"2026-12-15T09:30:00.1234567Z", utc(2026, 12, 15, 9, 30, 0, 123456)},
        {"2026-12-15T10:30:00.123456", utc(2026, 12, 15, 9, 30, 0, 123456)},  // local, CET
        {"2026-07-02T00:05:09", utc(2026, 7, 1, 22, 5, 9)},                   // local, CEST
        {"2026-12-15T10:30", utc(2026, 12, 15, 9, 30, 0)},
        {"2026-12-15", utc(2026, 12, 14, 23, 0, 0)},  // local midnight
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        const auto t = parse_iso(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text << " gave " << iso_utc(*t);
    }
}

TEST_F(ParisTime, RejectsMalformedTexts) {
    // The date must exist, so 29 February is refused in 2026 although 2024 has one, and the whole
    // text must be used up, so junk after a valid time is refused too.
    for (const char* text : {"",
                             "2026",
                             "2026-12",
                             "2026-12-15T",
                             "2026-13-01",
                             "2026-00-10",
                             "2026-02-29",
                             "2026-04-31",
                             "2026-12-15T24:00:00",
                             "2026-12-15T10:60:00",
                             "2026-12-15T10:30:60",
                             "2026-12-15T10:30:00.",
                             "2026-12-15T10:30:00+1",
                             "2026-12-15T10:30:00+25:00",
                             "2026-12-15T10:30:00 Z",
                             "2026-12-15T10:30:00Zjunk",
                             "2026/12/15",
                             "26-12-15",
                             "2026-12-15x10:30:00",
                             " 2026-12-15",
                             "2026-12-15T1:30:00",
                             "demain"}) {
        EXPECT_FALSE(parse_iso(text)) << text;
    }
}

TEST_F(ParisTime, FormattedTimesParseBackToTheSameInstant) {
    // Cut to microseconds because the text keeps six fraction digits; a finer clock value would
    // not compare equal after the round trip.
    const SystemTime now = time_point_cast<microseconds>(system_clock::now());
    // Two instants sit at the Paris clock changes: the last microsecond before summer time starts
    // on 29 March, and the moment it ends on 25 October, when local 02:00 comes a second time and
    // the offset tells which one is meant.
    for (const SystemTime t :
         {now, utc(2026, 3, 29, 0, 59, 59, 999999), utc(2026, 10, 25, 1, 0, 0), utc(2026, 6, 1, 12, 0, 0)}) {
        EXPECT_EQ(parse_iso(iso_utc(t)), t) << iso_utc(t);
        EXPECT_EQ(parse_iso(iso_local_offset(t)), t) << iso_local_offset(t);
    }
    // Local text without offset, outside the autumn hour that happens twice.
    const SystemTime t = utc(2026, 6, 1, 12, 0, 0, 42);
    EXPECT_EQ(parse_iso(iso_local(t)), t);
    EXPECT_TRUE(parse_iso(now_iso_utc()));
    EXPECT_TRUE(parse_iso(now_iso_local()));
}

TEST(Time, MonotonicClockNeverGoesBack) {
    const double a = monotonic_ms();
    const double b = monotonic_ms();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace orbelo
