#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "account/account.hpp"
#include "api/server.hpp"
#include "app/hotkey_listener.hpp"
#include "app/lifecycle.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/meeting_recorder.hpp"
#include "core/session/session_state.hpp"
#include "base/console.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "connectors/mcp_client.hpp"
#include "core/backend/account_services.hpp"
#include "core/session/shell.hpp"
#include "ui/ui_shell.hpp"

namespace orbelo {

namespace {

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

bool valid_env_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The value part of a line: quotes removed ("..." knows \n, \t, \" and \\), an unquoted
// value loses a trailing " # comment".
std::string parse_env_value(std::string_view raw) {
    std::string v = trim(raw);
    if (v.size() >= 2 && v.front() == '\'') {
        auto end = v.find('\'', 1);
        if (end != std::string::npos) return v.substr(1, end - 1);
    }
    if (v.size() >= 2 && v.front() == '"') {
        std::string out;
        for (std::size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                continue;
            }
            out += c;
        }
        return v;  // unterminated: kept as written
    }
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return trim(v.substr(0, i));
    return v;
}

Event& quit_event() {
    static Event* event = new Event();
    return *event;
}

}  // namespace

Result<int> load_env_file(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return fail(ErrorKind::not_found, "Fichier .env introuvable", file.string());
    int set = 0;
    std::size_t pos = 0;
    while (pos <= text->size()) {
        auto nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        std::string line = trim(std::string_view(*text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(line.substr(0, eq));
        if (!valid_env_name(name)) continue;
        std::string value = parse_env_value(std::string_view(line).substr(eq + 1));
        if (std::getenv(name.c_str())) continue;
        if (::setenv(name.c_str(), value.c_str(), 0) == 0) ++set;
    }
    return set;
}

bool init_sentry() {
    const char* dsn = std::getenv("SENTRY_DSN");
    if (!dsn || !*dsn) return false;
    get_logger("monitoring")->info("Sentry non disponible: aucun client dans cette version");
    return false;
}

void set_monitoring_user(const std::string&, const std::string&) {}

bool wait_until_ready(int port, int probes, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds pause) {
    HttpRequest request;
    request.url = "http://localhost:" + std::to_string(port) + "/api/auth/status";
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.total_timeout = timeout;
    for (int i = 0; i < probes; ++i) {
        auto answer = http_request(request);
        if (answer && answer->ok()) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

void open_in_browser(const std::string& url) {
    start_detached("browser-open", [url] {
        ProcessOptions options;
        options.argv = {"xdg-open", url};
        options.stdout_mode = OutputMode::discard;
        options.stderr_mode = OutputMode::discard;
        auto result = run_process(std::move(options));
        if (!result) get_logger("startup")->warn("xdg-open: {}", result.error().message);
    });
}

void wait_for_quit() { quit_event().wait(); }
void request_quit() { quit_event().set(); }

StartupSteps default_startup_steps() {
    StartupSteps steps;
    steps.validate_startup = [] { return std::vector<std::string>{}; };
    steps.wire_voice_and_agents = [] { warmup_shell(); };
    steps.run_window = [](const std::string&, std::function<void()>) -> Status {
        return fail(ErrorKind::unavailable, "fenêtre native absente de cette version");
    };
    return steps;
}

namespace {

void load_dotenv() {
    std::filesystem::path file =
        (is_packaged() ? get_app_data_dir() : project_root()) / ".env";
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        (void)load_env_file(file);
        return;
    }
    // The loader's own search: the working folder.
    auto here = std::filesystem::current_path(ec);
    if (!ec && here / ".env" != file) (void)load_env_file(here / ".env");
    print("ℹ️  Fichier .env non trouve, cles API a configurer via l'interface");
}

void print_banner() {
    std::string rule(50, '=');
    print(rule);
    print("🎙️  Orbelo - Agent Vocal");
    print(rule);
    if (!shell().check_accessibility_permissions()) {
        print("⚠️  Permissions d'accessibilité manquantes!");
        print("    → Essayez de lancer l'application en tant qu'administrateur");
    }
}

// Exit cleanup of a normal end: the exit hooks follow when the process ends.
int cleanup_and_exit(Lifecycle& lifecycle) {
    print("\nArret...");
    lifecycle.stop_recording();
    lifecycle.cleanup_all();
    return 0;
}

}  // namespace

int run_application(const std::vector<std::string>& args, const StartupSteps& steps) {
    install_console_tee();
    install_ui_shell();

    Lifecycle& lifecycle = get_lifecycle();
    if (!lifecycle.check_single_instance()) throw ExitRequest{1};

    // Every exit path stops the microphone and finalises the meeting recordings.
    TeardownHooks hooks;
    hooks.stop_recording = [] {
        stop_recording();
        stop_all_meeting_recorders();
    };
    hooks.shutdown_recorder = [] { shutdown_audio(); };
    hooks.stop_hotkey_listener = [] { stop_listening(); };
    hooks.close_mcp = [] { close_mcp(); };
    lifecycle.set_teardown_hooks(std::move(hooks));
    get_session_state().set_recorder_stop_hook([] { stop_recording(); });

    std::vector<std::string> restart{executable_path().string()};
    restart.insert(restart.end(), args.begin(), args.end());
    lifecycle.set_restart_command(std::move(restart));

    lifecycle.kill_orphans();
    lifecycle.cleanup_stale_update_artifacts();
    register_exit_hooks_pid_and_cleanup();
    install_signal_handlers(lifecycle);

    load_dotenv();
    init_sentry();

    install_hosted_account();
    if (is_supabase_configured()) {
        if (restore_session()) {
            auto user = get_current_user();
            print("Session restaurée (" + (user ? user->email : std::string()) + ")");
            if (user) set_monitoring_user(user->id, user->email);
        } else {
            print("Non connecté - ouvrez l'interface");
        }
    }

    if (steps.validate_startup)
        for (const auto& missing : steps.validate_startup()) print("⚠️  " + missing);

    print_banner();
    lifecycle.start_watchdog();
    api::start_server(api::DEFAULT_PORT);
    register_exit_hooks_port_and_csrf();

    // The wiring step also warms the shell up, before the hotkey listener starts.
    if (steps.wire_voice_and_agents) steps.wire_voice_and_agents();

    wait_until_ready(api::get_active_port());

    print("Lancement de l'interface native...");
    const char* headless = std::getenv("ORBELO_HEADLESS");
    if (headless && std::string(headless) == "1") {
        print("🕶️  Mode sans fenêtre (ORBELO_HEADLESS=1) — arrêt par signal (Ctrl+C)");
        wait_for_quit();
        return cleanup_and_exit(lifecycle);
    }

    std::string url = api::get_bootstrap_url();
    print("🖥️  Ouverture de la fenêtre native...");
    // The tray starts from the window's ready callback once a tray exists.
    Status shown = steps.run_window ? steps.run_window(url, [] {})
                                    : Status(fail(ErrorKind::unavailable, "fenêtre native absente"));
    if (shown) {
        lifecycle.graceful_shutdown();
        return cleanup_and_exit(lifecycle);
    }
    print(std::string("❌ Erreur interface native: ") + to_string(shown.error().kind) + ": " +
          shown.error().message);

    print("⚠️  Interface native indisponible — ouverture dans le navigateur: http://localhost:" +
          std::to_string(api::get_active_port()));
    notify("Orbelo", "Interface native indisponible - ouverture dans le navigateur");
    open_in_browser(url);
    wait_for_quit();
    return cleanup_and_exit(lifecycle);
}

}  // namespace orbelo
