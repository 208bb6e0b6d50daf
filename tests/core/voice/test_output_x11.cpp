// The output module on the real X11 clipboard and XTest, against a Qt window and xclip.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <thread>

#include "core/voice/output.hpp"
#include "platform/clipboard_x11.hpp"
#include "platform/input_x11.hpp"
#include "support/desktop.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using namespace orbelo::test;

namespace {

// The fixed seed gives the same 204800 bytes on each call, so the expected image can be made again
// later instead of being kept.
std::string image_bytes() {
    std::mt19937 random(42);
    std::string out(200 * 1024, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

class OutputX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(x_display_available(), "no X display on DISPLAY");
        window_ = TestWindow::start();
        ASSERT_TRUE(window_) << "test window did not start";
        clipboard_ = platform::make_x11_clipboard();
        input_ = platform::make_x11_input();
        output_ = std::make_unique<OutputModule>(*clipboard_, *input_);
        // What the user had: a text and an image, offered by another connection.
        other_ = platform::make_x11_clipboard();
        platform::ClipboardContents before;
        before.items.push_back({"UTF8_STRING", "avant", "UTF8_STRING", 8});
        before.items.push_back({"image/png", image_bytes(), "image/png", 8});
        // From here the other connection owns the clipboard, so the module has to read and give
        // back content that it did not place there itself.
        ASSERT_TRUE(other_->restore(before));
    }

    // Reads through xclip, a separate program, so the content must really be offered to other
    // clients.
    void expect_user_clipboard_back() {
        EXPECT_EQ(xclip_read("UTF8_STRING").data, "avant");
        auto image = xclip_read("image/png");
        ASSERT_TRUE(image.ok);
        // Compared inside EXPECT_TRUE, which keeps the binary data out of the failure message.
        EXPECT_TRUE(image.data == image_bytes());
    }

    // Members are destroyed in reverse order, so output_ goes before the input and the clipboard
    // it was built on.
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<platform::Clipboard> clipboard_, other_;
    std::unique_ptr<platform::InputInjector> input_;
    std::unique_ptr<OutputModule> output_;
};

}  // namespace

TEST_F(OutputX11Test, PasteReachesTheWindowAndTheClipboardComesBack) {
    ASSERT_TRUE(output_->paste_text("Bonjour é àç"));
    // Asks the window which keys it saw. The modifiers must be exactly ctrl, with nothing else
    // held.
    auto chord = window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "key_press" && e.value("key", "") == "v"; });
    ASSERT_TRUE(chord);
    EXPECT_EQ((*chord)["modifiers"], Json::array({"ctrl"}));
    EXPECT_EQ(window_->text(), "Bonjour é àç");
    expect_user_clipboard_back();
}

TEST_F(OutputX11Test, TwoPastesTogetherOnePastesTheOtherIsCopied) {
    // Releases both threads together. Either may win, so the test works out the winner from the
    // text that was refused.
    std::latch start(2);
    std::mutex mutex;
    std::vector<std::string> refused;
    auto run = [&](std::string text) {
        start.arrive_and_wait();
        output_->handle_output(text, OUTPUT_MODE_PASTE, [&, text](const std::string&, const std::string&) {
            // The callback can run on either thread, hence the lock. It records its own captured
            // text, because its arguments are the notice and not the refused text.
            std::lock_guard lock(mutex);
            refused.push_back(text);
        });
    };
    std::thread a(run, "premier texte"), b(run, "second texte");
    a.join();
    b.join();
    ASSERT_EQ(refused.size(), 1u);
    const std::string winner = refused[0] == "premier texte" ? "second texte" : "premier texte";
    EXPECT_EQ(window_->text(), winner);
    // The clipboard ends with the refused text and not "avant", since the loser's copy comes after
    // the winner's restore.
    EXPECT_EQ(xclip_read().data, refused[0]);
}

TEST_F(OutputX11Test, SelectedTextWithAndWithoutSelection) {
    window_->set_text("texte sélectionné");
    window_->command("select_all");
    EXPECT_EQ(output_->get_selected_text(), "texte sélectionné");
    expect_user_clipboard_back();

    window_->command("select_none");
    // With no selection the copy chord changes nothing, and the old clipboard text must not be
    // returned as if it had been selected.
    EXPECT_EQ(output_->get_selected_text(), "");
    expect_user_clipboard_back();
}

TEST_F(OutputX11Test, RemoteKeysAndPointerReachTheWindow) {
    window_->set_text("abc");
    // Selects the whole text, so that the single backspace below empties the field instead of
    // removing one letter.
    ASSERT_TRUE(output_->key_press("ctrl+a"));
    auto chord = window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "key_press" && e.value("key", "") == "a"; });
    ASSERT_TRUE(chord);
    EXPECT_EQ((*chord)["modifiers"], Json::array({"ctrl"}));
    ASSERT_TRUE(output_->key_press("backspace"));
    // Waits until the window has handled the key, since text read sooner could still be the old
    // one.
    ASSERT_TRUE(window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "key_release" && e.value("key", "") == "backspace"; }));
    EXPECT_EQ(window_->text(), "");

    auto center = window_->command("pointer_center");
    const int x = center.value("x", 0), y = center.value("y", 0);
    ASSERT_TRUE(output_->move_relative(15.8, -10.2));
    EXPECT_TRUE(window_->wait_event([&](const Json& e) {
        // The fractions are dropped, so 15.8 and -10.2 move the pointer by 15 and -10 from the
        // centre.
        return e.value("event", "") == "mouse_move" && e.value("x", 0) == x + 15 && e.value("y", 0) == y - 10;
    }));
    ASSERT_TRUE(output_->click("right"));
    EXPECT_TRUE(window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "mouse_press" && e.value("button", "") == "right"; }));
    ASSERT_TRUE(output_->click("double"));
    // The two clicks must come close enough together for the window to report a double click and
    // not two single ones.
    EXPECT_TRUE(window_->wait_event(
        [](const Json& e) { return e.value("event", "") == "mouse_double" && e.value("button", "") == "left"; }));
}
