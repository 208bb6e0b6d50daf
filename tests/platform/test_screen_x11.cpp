// The primary screen on X servers of the test's own (Xvfb with a black or a white root): its
// place, its pixels, and a pointer put at a point of it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "platform/input_x11.hpp"
#include "platform/screen.hpp"
#include "support/desktop_session.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using namespace orbelo::platform;

namespace {

// An X server of the test's own (a desktop without bus or sound, support/desktop_session.hpp);
// DISPLAY names it while the object lives.
class OwnXvfb {
public:
    explicit OwnXvfb(const std::string& root_option) {
        orbelo::test::DesktopOptions options;
        options.bus = false;
        options.sound = false;
        options.screen = "320x200x24";
        options.xvfb_args = {root_option};
        std::string why;
        desktop_ = orbelo::test::DesktopSession::start(options, why);
        if (desktop_) env_.set("DISPLAY", desktop_->display());
    }
    bool ready() const { return desktop_ != nullptr; }

private:
    std::unique_ptr<orbelo::test::DesktopSession> desktop_;
    orbelo::test::EnvGuard env_;
};

std::string pointer_location() {
    ProcessOptions po;
    po.argv = {"xdotool", "getmouselocation", "--shell"};
    auto run = run_process(po, {}, std::chrono::seconds(10));
    return run ? run->stdout_text : std::string();
}

}  // namespace

TEST(PrimaryScreen, BlackAndWhiteRootsAreCapturedAsTheyAre) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("Xvfb").has_value(), "Xvfb missing");
    for (const char* root : {"-br", "-wr"}) {
        OwnXvfb x(root);
        ASSERT_TRUE(x.ready()) << root;
        auto rect = primary_screen();
        ASSERT_TRUE(rect) << rect.error().detail;
        EXPECT_EQ(rect->x, 0);
        EXPECT_EQ(rect->y, 0);
        EXPECT_EQ(rect->width, 320);
        EXPECT_EQ(rect->height, 200);
        auto image = capture_primary_screen();
        ASSERT_TRUE(image) << image.error().detail;
        ASSERT_EQ(image->width, 320);
        ASSERT_EQ(image->height, 200);
        ASSERT_EQ(image->pixels.size(), 320u * 200u * 3u);
        EXPECT_EQ(is_black(*image), std::string(root) == "-br") << root;
        if (std::string(root) == "-wr") {
            EXPECT_EQ(image->pixels[0], 255);
        }
    }
}

// Connections opened from several threads at once (the phone remote's taps and its screen
// stream): each answers, and none shares the X library's state with another while it opens.
TEST(PrimaryScreen, ThreadsOpeningAtOnceAllAnswer) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("Xvfb").has_value(), "Xvfb missing");
    OwnXvfb x("-br");
    ASSERT_TRUE(x.ready());
    orbelo::test::EnvGuard env;
    env.unset("XAUTHORITY");  // the authority file's name is then made at each open
    constexpr int THREADS = 8, ROUNDS = 4;
    std::barrier start(THREADS);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int r = 0; r < ROUNDS; ++r)
                if (auto rect = primary_screen(); rect && rect->width == 320 && rect->height == 200) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), THREADS * ROUNDS);
}

TEST(PrimaryScreen, PointerGoesWhereItIsPut) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("Xvfb").has_value(), "Xvfb missing");
    ORBELO_REQUIRE_PREREQUISITE(find_program("xdotool").has_value(), "xdotool missing");
    OwnXvfb x("-br");
    ASSERT_TRUE(x.ready());
    auto input = make_x11_input();
    for (auto [px, py] : {std::pair{319, 199}, std::pair{0, 0}, std::pair{17, 123}}) {
        ASSERT_TRUE(input->move_to(px, py));
        const std::string at = pointer_location();
        EXPECT_NE(at.find("X=" + std::to_string(px) + "\n"), std::string::npos) << at;
        EXPECT_NE(at.find("Y=" + std::to_string(py) + "\n"), std::string::npos) << at;
    }
}
