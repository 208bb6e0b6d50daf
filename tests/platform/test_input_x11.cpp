/*
 * Injects keys and wheel clicks into a live X display and checks what a test window reports
 * receiving. The fixture starts the window first, then makes the injector. Input arrives
 * asynchronously, so tests that expect it wait for a matching JSON event from the window before
 * they look at the text it has gathered.
 */
#include <gtest/gtest.h>

#include "platform/input_x11.hpp"
#include "support/desktop.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using namespace orbelo::platform;
using namespace orbelo::test;

namespace {

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(x_display_available(), "no X display on DISPLAY");
        window_ = TestWindow::start();
        ASSERT_TRUE(window_) << "test window did not start";
        input_ = make_x11_input();
    }
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<InputInjector> input_;
};

// The text is captured by value, so the predicate does not depend on the caller's string. Events
// without these fields fall back to "" and are passed over.
auto key_press(const std::string& text) {
    return [text](const Json& e) { return e.value("event", "") == "key_press" && e.value("text", "") == text; };
}

}  // namespace

TEST_F(X11InputTest, CharactersOnTheShiftedLevelComeOutShifted) {
    for (const char* key : {"a", "A", "!"}) {
        ASSERT_TRUE(input_->key_down(key));
        ASSERT_TRUE(input_->key_up(key));
        EXPECT_TRUE(window_->wait_event(key_press(key))) << key;
    }
    // No Shift left held: a plain letter types lower case.
    ASSERT_TRUE(input_->key_down("b"));
    ASSERT_TRUE(input_->key_up("b"));
    EXPECT_TRUE(window_->wait_event(key_press("b")));
    // The window's whole text is compared, so a doubled or stray character from any earlier key
    // would show here.
    EXPECT_EQ(window_->text(), "aA!b");
}

TEST_F(X11InputTest, ReleaseModifiersLetsGoOfAHeldControl) {
    ASSERT_TRUE(input_->key_down("ctrl"));
    ASSERT_TRUE(input_->key_down("shift"));
    // Control went down before Shift, so once Shift is reported the window has had both presses
    // and the release has something to undo.
    ASSERT_TRUE(window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "key_press" && e.value("key", "") == "shift"; }));
    ASSERT_TRUE(input_->release_modifiers());
    ASSERT_TRUE(input_->key_down("z"));
    ASSERT_TRUE(input_->key_up("z"));
    auto typed = window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "key_press" && e.value("key", "") == "z"; });
    ASSERT_TRUE(typed);
    // A Shift still down would give "Z" and a Control still down would be listed here, so the
    // empty list and the plain "z" together show that both were let go.
    EXPECT_TRUE((*typed)["modifiers"].empty()) << typed->dump();
    EXPECT_EQ(window_->text(), "z");
}

TEST_F(X11InputTest, WheelClicksGoUpAndDown) {
    // X delivers wheel clicks to the window under the pointer, so the pointer has to be over the
    // test window first.
    window_->command("pointer_center");
    ASSERT_TRUE(input_->scroll(2));
    EXPECT_TRUE(
        window_->wait_event([](const Json& e) { return e.value("event", "") == "wheel" && e.value("dy", 0) > 0; }));
    ASSERT_TRUE(input_->scroll(-1));
    EXPECT_TRUE(
        window_->wait_event([](const Json& e) { return e.value("event", "") == "wheel" && e.value("dy", 0) < 0; }));
}

TEST_F(X11InputTest, UnknownKeysAreRefused) {
    auto result = input_->key_down("pas-une-touche");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Touche inconnue: 'pas-une-touche'");
    // The refused key must leave the injector usable: a later request on the same object still
    // answers.
    auto size = input_->screen_size();
    ASSERT_TRUE(size);
    EXPECT_GT(size->width, 0);
}
