/*
 * Connects lower areas to the code that implements their interfaces by running each area's
 * installer once, in sequence, on the caller's thread. The provisioning step is the one that needs
 * an adapter, built here as a callback and moved into its installer.
 */
#include "app/startup_interfaces.hpp"

#include "account/account.hpp"
#include "agents/library/provisioning.hpp"
#include "agents/routing/routing_embeddings.hpp"
#include "agents/store/migrations.hpp"
#include "app/agent_hotkeys.hpp"
#include "app/control_wiring.hpp"
#include "connectors/config_forms.hpp"
#include "connectors/mcp_catalog.hpp"
#include "ui/ui_shell.hpp"
#include "workspace/projects/script_tools.hpp"

namespace orbelo {

void install_startup_interfaces() {
    install_ui_shell();
    install_connector_catalog();
    install_connector_credential_check();
    {
        ProvisioningOptions provisioning;
        // The project store is looked up each time a template is installed, not while this hook is
        // being set.
        provisioning.install_project = [](const ProjectTemplate& tpl) {
            return workspace::install_library_project(tpl, *workspace::get_project_store());
        };
        install_client_pack_provisioning(std::move(provisioning));
    }
    install_agent_library_components();
    install_routing_embedding_hooks();
    install_hosted_account();
    install_app_control();
    install_agent_engine();
}

}  // namespace orbelo
