// Desktops started side by side from inside another one, as `make test` runs the desktop
// cases under scripts/test-env.sh: each keeps its own sound server; and a desktop serves the
// clients of another network namespace (a check started in one of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/desktop_session.hpp"
#include "support/prerequisite.hpp"

namespace orbelo::test {
namespace {

// The output of a client of the desktop, or nothing when it fails.
std::optional<std::string> desktop_client(const DesktopSession& desktop, std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    Environment env = current_environment();
    for (const auto& [name, value] : desktop.environment()) env[name] = value;
    o.env = env;
    auto r = run_process(std::move(o), {}, std::chrono::seconds(30));
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->stdout_text;
}

bool sound_server_answers(const DesktopSession& desktop) {
    return desktop_client(desktop, {"pactl", "info"}).has_value();
}

TEST(DesktopSession, DesktopsStartedInsideAnotherEachKeepTheirOwnSoundServer) {
    std::string why;
    auto outer = DesktopSession::start(why);
    ORBELO_REQUIRE_PREREQUISITE(outer && outer->has_bus() && outer->has_sound() && find_program("pactl").has_value(),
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

// Abstract unix sockets belong to the network namespace that made them: the X server, the bus
// and the sound server must each be reached through a socket with a path as well.
TEST(DesktopSession, ClientsOfAnotherNetworkNamespaceReachEveryServer) {
    std::string why;
    auto desktop = DesktopSession::start(why);
    const bool clients =
        find_program("pactl") && find_program("xdpyinfo") && find_program("dbus-send") && find_program("unshare");
    ORBELO_REQUIRE_PREREQUISITE(desktop && desktop->has_bus() && desktop->has_sound() && clients,
                                "virtual desktop and its clients: " + why);
    ORBELO_REQUIRE_PREREQUISITE(desktop_client(*desktop, {"unshare", "-n", "true"}), "unshare -n refused");
    const std::vector<std::vector<std::string>> cases = {
        {"xdpyinfo"},
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.GetId"},
        {"pactl", "info"},
    };
    for (auto argv : cases) {
        const std::string name = argv[0];
        argv.insert(argv.begin(), {"unshare", "-n"});
        EXPECT_TRUE(desktop_client(*desktop, argv)) << name << " from another network namespace";
    }
}

}  // namespace
}  // namespace orbelo::test
