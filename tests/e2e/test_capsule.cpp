// The capsule of the real program under Xvfb, clicked with xdotool: "■" drops a recording
// through /api/ui/stop, a badge runs its agent through /api/ui/agent-run, and the finish badge
// ends that agent's recording, whose text is pasted into the test window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "e2e_rig.hpp"
#include "ui/capsule_layout.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::test {
namespace {

using Endpoint = FakeMistral::Endpoint;
using namespace std::chrono_literals;

std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, 10s);
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->stdout_text;
}

struct Geometry {
    std::string id;
    int x = 0, y = 0, w = 0, h = 0;
};

// The visible capsule among the windows named "Orbelo": the pill (300 by 84) or, after a
// while in passive, its mini form (80 by 22).
std::optional<Geometry> find_capsule() {
    auto ids = xdotool({"search", "--onlyvisible", "--name", "^Orbelo$"});
    if (!ids) return std::nullopt;
    std::istringstream in(*ids);
    for (std::string id; in >> id;) {
        auto shell = xdotool({"getwindowgeometry", "--shell", id});
        if (!shell) continue;
        Geometry g;
        g.id = id;
        std::istringstream lines(*shell);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string k = line.substr(0, eq);
            const int v = std::atoi(line.c_str() + eq + 1);
            if (k == "X") g.x = v;
            if (k == "Y") g.y = v;
            if (k == "WIDTH") g.w = v;
            if (k == "HEIGHT") g.h = v;
        }
        if ((g.w == 300 && g.h == 84) || (g.w == 80 && g.h == 22)) return g;
    }
    return std::nullopt;
}

std::optional<Geometry> find_pill() {
    auto g = find_capsule();
    if (g && g->w == 300) return g;
    return std::nullopt;
}

// --sync would wait forever when the pointer is already there.
bool click(const Geometry& g, int dx, int dy) {
    return xdotool({"mousemove", std::to_string(g.x + dx), std::to_string(g.y + dy), "sleep", "0.1", "click", "1"})
        .has_value();
}

// The colours (0xRRGGBB) at points of a window, read from the X server; empty on failure.
std::vector<std::uint32_t> colours(const Geometry& g, const std::vector<std::pair<int, int>>& points,
                                   const std::filesystem::path& png) {
    ProcessOptions o;
    o.argv = {ORBELO_X_WINDOW_TOOL, "shot", g.id, png.string()};
    for (const auto& [x, y] : points) {
        o.argv.push_back(std::to_string(x));
        o.argv.push_back(std::to_string(y));
    }
    auto r = run_process(o, {}, 10s);
    if (!r || r->exit_code != 0) return {};
    std::istringstream in(r->stdout_text);
    int w = 0, h = 0;
    in >> w >> h;
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        int red = 0, green = 0, blue = 0;
        if (!(in >> red >> green >> blue)) return {};
        out.push_back(static_cast<std::uint32_t>(red << 16 | green << 8 | blue));
    }
    return out;
}

// Inside the pill, left of everything it draws: its bare background.
constexpr std::pair<int, int> PILL_BACKGROUND{12, capsule::TOP_CY};

// Whether the point of the pill is drawn over (a control laid out there), as seen on screen:
// a click is sent only once the control it aims at is there to take it.
bool drawn_at(const Geometry& pill, std::pair<int, int> point, const std::filesystem::path& png) {
    const auto c = colours(pill, {PILL_BACKGROUND, point}, png);
    return c.size() == 2 && c[1] != c[0];
}

// Whether a badge (its own background colour) covers the point of the pill.
bool badge_at(const Geometry& pill, std::pair<int, int> point, const std::filesystem::path& png) {
    const auto c = colours(pill, {point}, png);
    return c.size() == 1 && c[0] == capsule::BG2;
}

TEST(E2eCapsule, StopBadgeAndFinishButtonsDriveTheRecording) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    ORBELO_REQUIRE_PREREQUISITE(xdotool({"version"}).has_value(), "xdotool missing");
    std::string why;
    auto rig = Rig::start(why);
    ASSERT_TRUE(rig) << why;
    const std::string dictated = "Bonjour depuis la capsule.";
    rig->fake().set_transcription_text(dictated);
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());

    // The first recording starts the capsule; its "■" drops the take (nothing is sent).
    ASSERT_TRUE(rig->press(KEY_TRANSCRIPTION));
    ASSERT_TRUE(rig->wait_recording(true));
    std::optional<Geometry> pill;
    ASSERT_TRUE(e2e_wait([&] { return (pill = find_pill()).has_value(); })) << "no capsule on screen";
    // "■": a 26 px button 8 px from the right edge, centred on the pill's top line. Clicked
    // once it is drawn.
    const std::pair<int, int> stop{capsule::STOP_X + capsule::CTRL_W / 2, capsule::TOP_CY};
    const auto png = rig->work_dir() / "capsule.png";
    ASSERT_TRUE(e2e_wait([&] { return (pill = find_pill()) && drawn_at(*pill, stop, png); }))
        << "■ never drawn on the pill";
    ASSERT_TRUE(click(*pill, stop.first, stop.second));
    ASSERT_TRUE(rig->wait_recording(false)) << "■ left the recording running\n" << rig->app().output_since(0);
    EXPECT_TRUE(rig->fake().served(Endpoint::transcriptions).empty());
    EXPECT_TRUE(rig->history().empty());

    // Back in passive the badges show; the first one is the transcription agent, laid out by
    // count (one here). After a while in passive the pill turns into its mini form, which a
    // click brings back: that click is counted in the log.
    const auto cells = capsule::badge_grid(1, capsule::W, capsule::pill_zone_top(capsule::H_PILL),
                                           capsule::pill_zone_bottom(capsule::H_PILL));
    ASSERT_EQ(cells.size(), 1u);
    const std::pair<int, int> badge{cells[0].x + cells[0].w / 2, cells[0].y + cells[0].h / 2};
    // Beside its text, clear of its rounded ends.
    const std::pair<int, int> badge_side{cells[0].x + capsule::BADGE_H / 2, cells[0].y + cells[0].h / 2};
    int mini_clicks = 0;
    std::optional<Geometry> shown;
    ASSERT_TRUE(e2e_wait([&] {
        shown = find_capsule();
        if (shown && shown->w == capsule::W_MINI) {
            ++mini_clicks;
            std::fprintf(stderr, "capsule: mini form clicked back to the pill (%d)\n", mini_clicks);
            click(*shown, capsule::W_MINI / 2, capsule::H_MINI / 2);
            return false;
        }
        return shown && badge_at(*shown, badge_side, png);
    })) << "the badge was never drawn";
    ASSERT_TRUE(click(*shown, badge.first, badge.second));
    if (!rig->wait_recording(true)) {
        const std::string port = read_file(rig->data_dir() / ".orbelo_port").value_or("");
        const std::string token = read_file(rig->data_dir() / ".orbelo_csrf").value_or("");
        ProcessOptions curl;
        curl.argv = {"curl", "-s", "-H", "X-Orbelo-Token: " + token,
                     "http://127.0.0.1:" + port + "/api/ui/capsule-actions"};
        auto actions = run_process(curl, {}, 10s);
        FAIL() << "the badge never started its agent; actions: " << (actions ? actions->stdout_text : "?") << "\n"
               << rig->app().output_since(0);
    }
    rig->mic().play(speech);
    // The finish badge, centred under the bars, ends the take and the agent processes it.
    const std::pair<int, int> finish{capsule::W / 2, capsule::FINISH_BADGE_CY};
    // Above its text, inside the badge.
    const std::pair<int, int> finish_top{capsule::W / 2, capsule::FINISH_BADGE_CY - capsule::BADGE_H / 2 + 3};
    ASSERT_TRUE(e2e_wait([&] { return (pill = find_pill()) && badge_at(*pill, finish_top, png); }))
        << "the finish badge was never drawn";
    ASSERT_TRUE(click(*pill, finish.first, finish.second));
    // The history entry comes with the answer; on a slow machine the paste may follow it.
    ASSERT_TRUE(rig->wait_history(1));
    std::string seen;
    EXPECT_TRUE(rig->wait_window_text(dictated, seen)) << Json(seen).dump() << "\n"
                                                       << rig->history().back().dump() << "\n"
                                                       << rig->app().output_since(0);
    EXPECT_EQ(rig->history().back().value("mode", ""), "transcription");
    EXPECT_EQ(rig->fake().served(Endpoint::transcriptions).size(), 1u);
}

}  // namespace
}  // namespace orbelo::test

namespace orbelo::test {
namespace {

// At rest the pill turns into its mini form, whose green dot is on screen: it comes only after
// a while at rest, so the capsule is not left on a step under way.
bool comes_to_rest(const std::filesystem::path& png) {
    std::vector<std::pair<int, int>> every_point;
    for (int y = 0; y < capsule::H_MINI; ++y)
        for (int x = 0; x < capsule::W_MINI; ++x) every_point.emplace_back(x, y);
    return e2e_wait([&] {
        auto shown = find_capsule();
        if (!shown || shown->w != capsule::W_MINI) return false;
        const auto seen = colours(*shown, every_point, png);
        return std::find(seen.begin(), seen.end(), capsule::GREEN) != seen.end();
    });
}

// Notices that are no work in progress (the pause, the resume, the browser fallback of a
// window that cannot open) are shown, then the capsule rests on its own: no working dots and
// no "■" for as long as nothing runs.
TEST(E2eCapsule, PlainNoticesLeaveTheCapsuleAtRest) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    ORBELO_REQUIRE_PREREQUISITE(xdotool({"version"}).has_value(), "xdotool missing");
    {
        SCOPED_TRACE("pause, then resume, from the API as the page does");
        std::string why;
        auto rig = Rig::start(why);
        ASSERT_TRUE(rig) << why;
        const auto png = rig->work_dir() / "capsule.png";
        auto paused = rig->api("POST", "/api/pause");
        ASSERT_TRUE(paused && paused->value("paused", false)) << (paused ? paused->dump() : "no answer");
        ASSERT_TRUE(comes_to_rest(png)) << "the capsule did not rest during the pause\n" << rig->app().output_since(0);
        auto status = rig->api("GET", "/api/status");
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->value("paused", false)) << status->dump();

        auto resumed = rig->api("POST", "/api/pause");
        ASSERT_TRUE(resumed && resumed->contains("paused") && !resumed->value("paused", true))
            << (resumed ? resumed->dump() : "no answer");
        // The resume's notice first brings the pill back, then it rests again.
        ASSERT_TRUE(e2e_wait([&] { return find_pill().has_value(); })) << rig->app().output_since(0);
        ASSERT_TRUE(comes_to_rest(png)) << "the capsule never came back to rest after the resume\n"
                                        << rig->app().output_since(0);
        status = rig->api("GET", "/api/status");
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->value("paused", true)) << status->dump();
        EXPECT_FALSE(status->value("processing", true)) << status->dump();
    }
    {
        SCOPED_TRACE("the browser fallback of a window that cannot open");
        // As root without the sandbox variable the built-in browser refuses to start.
        ORBELO_REQUIRE_PREREQUISITE(::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"),
                                    "the window opens here: not root, or its sandbox switched off");
        TempDir bin;
        bin.write("xdg-open", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
        Rig::Options options;
        const char* path = std::getenv("PATH");
        options.env = {{"ORBELO_HEADLESS", "0"}, {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        std::string why;
        auto rig = Rig::start(why, options);
        ASSERT_TRUE(rig) << why;
        const auto png = rig->work_dir() / "capsule.png";
        ASSERT_TRUE(rig->app().wait_line("Interface native indisponible", 0)) << rig->app().output_since(0);
        ASSERT_TRUE(comes_to_rest(png)) << "the capsule did not rest after the fallback notice\n"
                                        << rig->app().output_since(0);
        auto status = rig->api("GET", "/api/status");
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->value("processing", true)) << status->dump();
    }
}

}  // namespace
}  // namespace orbelo::test
