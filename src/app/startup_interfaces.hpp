#pragma once
// Every implementation start-up installs behind an interface that a lower area calls upward:
// the connector library and catalog, the connector credential check, the agent store's
// components, account provisioning and service, the desktop shell, the application's control
// operations and the agent engine. Installing only sets them up: nothing starts, nothing is read.

namespace orbelo {

void install_startup_interfaces();

}  // namespace orbelo
