// Desktops started side by side from inside another one, as `make test` runs the desktop
// cases under scripts/test-env.sh: each keeps its own sound server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/process.hpp"
#include "support/desktop_session.hpp"
#include "support/prerequisite.hpp"

namespace orbelo::test {
namespace {

bool sound_server_answers(const DesktopSession& desktop) {
    ProcessOptions o;
    o.argv = {"pactl", "info"};
    Environment env = current_environment();
    for (const auto& [name, value] : desktop.environment()) env[name] = value;
    o.env = env;
    auto r = run_process(std::move(o), {}, std::chrono::seconds(30));
    return r && r->exit_code == 0;
}

TEST(DesktopSession, DesktopsStartedInsideAnotherEachKeepTheirOwnSoundServer) {
    std::string why;
    auto outer = DesktopSession::start(why);
    ORBELO_REQUIRE_PREREQUISITE(outer && outer->has_bus() && outer->has_sound() &&
                                    find_program("pactl").has_value(),
                                "virtual desktop: " + why);
    outer->export_environment();

    std::string why_first, why_second;
    auto first = DesktopSession::start(why_first);
    auto second = DesktopSession::start(why_second);
    DesktopSession::clear_environment();
    ASSERT_TRUE(first && second) << why_first << why_second;
    EXPECT_EQ(why_first, "");
    EXPECT_EQ(why_second, "");
    for (const DesktopSession* d : {first.get(), second.get()}) {
        EXPECT_TRUE(d->has_sound());
        EXPECT_NE(d->display(), outer->display());
        EXPECT_TRUE(sound_server_answers(*d)) << d->display();
    }
    EXPECT_NE(first->display(), second->display());
}

}  // namespace
}  // namespace orbelo::test
