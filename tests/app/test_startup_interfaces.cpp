#include "app/startup_interfaces.hpp"

#include <gtest/gtest.h>

#include "base/installed_interfaces.hpp"
#include "base/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

// Every interface a lower area calls upward through, as DESIGN names them: start-up installs
// each one, so none answers with its neutral stand-in in the running program.
TEST(StartupInterfaces, StartUpInstallsEveryUpwardInterface) {
    test::TempDir dir;
    test::EnvGuard env;
    env.set("ORBELO_DATA_DIR", (dir / "data").string()).set("HOME", dir.path().string());
    reset_paths_for_tests();
    install_startup_interfaces();
    const auto installed = installed_interfaces();
    for (const char* name :
         {"connector_library", "connector_auth_status", "agent_connector_store", "agent_routing_hooks",
          "agent_library_hooks", "agent_migration_hooks", "account_provisioning", "account_service", "desktop_shell",
          "app_control", "agent_engine_hooks", "agent_handler_factory", "update_scheduler"}) {
        auto it = installed.find(name);
        EXPECT_TRUE(it != installed.end() && it->second) << name << " keeps its neutral answer";
    }
    for (const auto& [name, on] : installed) EXPECT_TRUE(on) << name << " installed empty";
}

}  // namespace
}  // namespace orbelo
