#include <gtest/gtest.h>

#include "ui/tray.hpp"

using namespace orbelo;

TEST(TrayState, StatusAnswersChooseColourAndPauseLabel) {
    struct Case {
        const char* status;
        TrayColour colour;
        bool paused;
    };
    const Case cases[] = {
        {R"({"paused":false,"recording":false,"processing":false})", TrayColour::blue, false},
        {R"({"recording":true})", TrayColour::red, false},
        {R"({"processing":true})", TrayColour::yellow, false},
        {R"({"recording":true,"processing":true})", TrayColour::red, false},
        {R"({"paused":true,"recording":true})", TrayColour::gray, true},
        {R"({})", TrayColour::blue, false},
        // Wrong types count as absent, never as true.
        {R"({"paused":"yes","recording":1})", TrayColour::blue, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto state = tray_state_from_status(Json::parse(c.status));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->colour, c.colour);
        EXPECT_EQ(state->paused, c.paused);
    }
    for (const char* bad : {"[]", "null", "\"ok\"", "3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tray_state_from_status(Json::parse(bad)));
    }
    EXPECT_STREQ(tray_pause_label(false), "Pause");
    EXPECT_STREQ(tray_pause_label(true), "Reprendre");
}

TEST(TrayState, ColoursOfTheCircle) {
    auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    EXPECT_TRUE(same(tray_rgb(TrayColour::blue), {66, 133, 244}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::red), {234, 67, 53}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::yellow), {251, 188, 5}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::gray), {128, 128, 128}));
}

TEST(TrayRun, WithoutAWindowTheTrayReportsItCannotStart) {
    auto status = run_tray({});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::unavailable);
}
