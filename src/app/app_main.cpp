#include "app/app_main.hpp"

#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "app/startup_interfaces.hpp"
#include "app/voice_wiring.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/server.hpp"
#include "ui/gui_module.hpp"
#include "ui/settings_window.hpp"
#include "ui/tray.hpp"

namespace orbelo {

int app_main(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == WATCHDOG_PROCESS_FLAG) return run_watchdog_process({args.begin() + 1, args.end()});
    // Every step below reads or writes in the data folder: one that cannot be made ends the
    // start here, said as a folder that refuses writes is.
    if (!make_data_folder(resolve_data_dir())) return 1;
    // Before any thread exists: only the signal thread ever takes SIGTERM and SIGINT, and the
    // process a restart starts gets the streams as they were before the console tee.
    block_termination_signals();
    remember_original_streams();
    install_startup_interfaces();
    StartupSteps steps = default_startup_steps();
    steps.wire_voice_and_agents = [] { wire_voice_and_agents(); };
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
