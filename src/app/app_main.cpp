#include "app/app_main.hpp"

#include "agents/store/migrations.hpp"
#include "agents/library/provisioning.hpp"
#include "agents/routing/routing_embeddings.hpp"
#include "app/agent_hotkeys.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "app/voice_wiring.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/server.hpp"
#include "ui/gui_module.hpp"
#include "ui/settings_window.hpp"
#include "ui/tray.hpp"
#include "connectors/mcp_catalog.hpp"
#include "workspace/projects/script_tools.hpp"

namespace orbelo {

int app_main(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == WATCHDOG_PROCESS_FLAG)
        return run_watchdog_process({args.begin() + 1, args.end()});
    // Before any thread exists: only the signal thread ever takes SIGTERM and SIGINT, and the
    // process a restart starts gets the streams as they were before the console tee.
    block_termination_signals();
    remember_original_streams();
    install_connector_catalog();
    {
        ProvisioningOptions provisioning;
        provisioning.install_project = [](const ProjectTemplate& tpl) {
            return workspace::install_library_project(tpl, *workspace::get_project_store());
        };
        install_client_pack_provisioning(std::move(provisioning));
    }
    install_agent_library_components();
    install_routing_embedding_hooks();
    StartupSteps steps = default_startup_steps();
    steps.wire_voice_and_agents = [] {
        install_agent_engine();
        wire_voice_and_agents();
    };
    steps.run_window = [](const std::string& url, std::function<void()> on_ready) {
        // The raise route reaches the window while it runs; without it the route answers
        // 503 and the capsule opens the browser instead.
        api::set_show_window([] { show_window(); });
        Status window = gui::run_webview_window(url, std::move(on_ready));
        api::set_show_window(nullptr);
        return window;
    };
    steps.run_tray = [](const std::string& url) {
        TrayOptions tray;
        tray.port = [] { return api::get_active_port(); };
        tray.token = [] { return api::orbelo_csrf_token(); };
        tray.bootstrap_url = url;
        tray.on_open_dashboard = [url] { show_window(url); };
        tray.on_quit = [] { request_close(); };
        return gui::run_tray(std::move(tray));
    };
    return run_application(args, steps);
}

}  // namespace orbelo
