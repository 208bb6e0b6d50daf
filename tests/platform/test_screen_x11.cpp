// The primary screen on X servers of the test's own (Xvfb with a black or a white root): its
// place, its pixels, and a pointer put at a point of it.
#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"
#include "platform/input_x11.hpp"
#include "platform/screen.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using namespace orbelo::platform;

namespace {

// An Xvfb on a display number it picks itself; DISPLAY names it while the object lives.
class OwnXvfb {
public:
    explicit OwnXvfb(const std::string& root_option) {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) return;
        ProcessOptions po;
        po.argv = {xvfb->string(), "-displayfd", "1", "-screen", "0", "320x200x24", root_option,
                   "-nolisten", "tcp", "+extension", "XTEST"};
        po.stderr_mode = OutputMode::discard;
        auto child = ChildProcess::spawn(po);
        if (!child) return;
        child_ = std::move(*child);
        auto line = child_->read_line(std::chrono::seconds(20));
        if (!line || line->empty()) return;
        env_.set("DISPLAY", ":" + *line);
        ready_ = true;
    }
    ~OwnXvfb() {
        if (child_) child_->stop(std::chrono::seconds(2));
    }
    bool ready() const { return ready_; }

private:
    std::unique_ptr<ChildProcess> child_;
    orbelo::test::EnvGuard env_;
    bool ready_ = false;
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
