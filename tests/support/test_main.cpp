// main() of every GoogleTest program. Under CI (the CI variable set) a skipped case fails:
// the machine is meant to have everything, so a case that skips there would read as done
// while it checked nothing. Built with ORBELO_TEST_DESKTOP, the program first starts a
// virtual desktop of its own (X server, session bus, sound server) for the case it runs.
// Every program first moves into a network namespace of its own (support/net_namespace.hpp),
// so that the programs its cases start share no port or peer with the rest of the machine.
// Unless one is given, every program also has a data directory of its own (ORBELO_DATA_DIR, a
// temporary folder removed at its end): a test binary is a development run, whose data
// directory is otherwise data/ of the source tree, and a case that reaches the process-wide
// stores without a folder of its own (or a store made in a case that outlives its guards)
// would write there. A case that checks the run without one unsets the variable itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/net_namespace.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

#ifdef ORBELO_TEST_DESKTOP
#include "support/desktop_session.hpp"
#endif

namespace {

class SkipFailsUnderCi : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        // Listeners hear the end of a case in the reverse order of their registration: added
        // after the result printer, this one comes first, and the printer reports a failure.
        if (info.result()->Skipped())
            ADD_FAILURE() << "skipped under CI (CI is set): a case never passes by skipping there";
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread or child exists: those started later inherit the namespace.
    if (!GTEST_FLAG_GET(list_tests)) {
        std::string why;
        orbelo::test::enter_own_network(why);
    }
    std::unique_ptr<orbelo::test::TempDir> data;
    if (!GTEST_FLAG_GET(list_tests) && !std::getenv("ORBELO_DATA_DIR")) {
        data = std::make_unique<orbelo::test::TempDir>();
        ::setenv("ORBELO_DATA_DIR", data->path().c_str(), 1);
    }
    if (orbelo::test::under_ci()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsUnderCi);
#ifdef ORBELO_TEST_DESKTOP
    std::unique_ptr<orbelo::test::DesktopSession> desktop;
    if (!GTEST_FLAG_GET(list_tests)) {
        std::string why;
        desktop = orbelo::test::DesktopSession::start(why);
        if (desktop)
            desktop->export_environment();
        else
            orbelo::test::DesktopSession::clear_environment();
        if (!why.empty()) std::fprintf(stderr, "virtual desktop: %s\n", why.c_str());
    }
#endif
    const int result = RUN_ALL_TESTS();
#ifdef ORBELO_TEST_DESKTOP
    desktop.reset();
#endif
    return result;
}
