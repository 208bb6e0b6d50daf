#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "account/account.hpp"
#include "agents/memory/memory_graph.hpp"
#include "api/server.hpp"
#include "app/control_wiring.hpp"
#include "app/hotkey_listener.hpp"
#include "app/lifecycle.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/meeting_recorder.hpp"
#include "core/session/session_state.hpp"
#include "base/console.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/store_problems.hpp"
#include "base/wiring_gate.hpp"
#include "base/text.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/api_keys.hpp"
#include "core/backend/account_services.hpp"
#include "core/session/shell.hpp"
#include "ui/ui_shell.hpp"
#include "workspace/chat/chat_store.hpp"

namespace orbelo {

namespace {

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

constexpr std::chrono::milliseconds RAISE_TIMEOUT{3000};

Event& quit_event() {
    static Event* event = new Event();
    return *event;
}

}  // namespace

void install_connector_key_source(ApiKeyManager& keys, std::function<std::vector<MCPConfig>()> list_enabled) {
    keys.set_connector_key_source([list_enabled = std::move(list_enabled)] {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const MCPConfig& c : list_enabled())
            if (c.required_api_key && !c.required_api_key->empty()) pairs.emplace_back(c.name, *c.required_api_key);
        return pairs;
    });
}

bool init_sentry() {
    const char* dsn = std::getenv("SENTRY_DSN");
    if (!dsn || !*dsn) return false;
    get_logger("monitoring")->info("Sentry non disponible: aucun client dans cette version");
    return false;
}

void set_monitoring_user(const std::string&, const std::string&) {}

bool wait_until_ready(int port, int probes, std::chrono::milliseconds timeout, std::chrono::milliseconds pause) {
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

StartupSteps default_startup_steps() {
    StartupSteps steps;
    steps.validate_startup = [] { return validate_startup().missing; };
    steps.wire_voice_and_agents = [] { warmup_shell(); };
    steps.run_window = [](const std::string&, std::function<void()>) -> Status {
        return fail(ErrorKind::unavailable, "fenêtre native absente de cette version");
    };
    return steps;
}

namespace {

// Only the key store reads .env, with its rules: its keys join the live store, never the
// process environment, and the program's own settings are ignored there.
void load_dotenv() {
    ApiKeyManager& keys = get_api_key_manager();
    // A file there that does not read is named by the store itself.
    if (!keys.load_env_file() && !unreadable_reason(keys.env_file()))
        print("ℹ️  Fichier .env non trouve, cles API a configurer via l'interface");
    install_connector_key_source(keys, [] { return get_mcp_registry().list_enabled(); });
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

// A second start: the running instance is asked to show its window (its raise route, with the
// token it wrote in the data directory), so a window hidden without a tray comes back.
void raise_running_instance(const fs::path& data_dir) {
    auto port_text = read_file(data_dir / ".orbelo_port");
    auto token = read_file(data_dir / ".orbelo_csrf");
    if (!port_text || !token) return;
    const std::string port = trim(*port_text);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return;
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + port + "/api/ui/raise";
    request.headers = {{"X-Orbelo-Token", trim(*token)}, {"Content-Type", "application/json"}};
    request.connect_timeout = RAISE_TIMEOUT;
    request.read_timeout = RAISE_TIMEOUT;
    request.total_timeout = RAISE_TIMEOUT;
    auto answer = http_request(request);
    if (answer && answer->ok()) {
        auto body = parse_json(answer->body);
        if (body && body->is_object() && body->value("shown", true) == false)
            print("Orbelo tourne sans fenêtre : ouvrez le lien de connexion affiché à son démarrage.");
        else
            print("La fenêtre d'Orbelo déjà lancé a été affichée.");
    } else
        print("Impossible d'afficher la fenêtre d'Orbelo déjà lancé : fermez-le puis relancez.");
}

// Exit cleanup of a normal end: the exit hooks follow when the process ends.
// The end of a run whose window or wait has returned. It ends as every other exit does, with
// _exit: the server's workers, the automation scheduler and the other threads that live to the
// end still run, and a return from main() would destroy the static objects they use under them.
// The run files go first, as the exit hooks would remove them.
[[noreturn]] void cleanup_and_exit(Lifecycle& lifecycle) {
    print("\nArret...");
    lifecycle.stop_recording();
    lifecycle.cleanup_all();
    lifecycle.cleanup_csrf_file();
    lifecycle.cleanup_port_file();
    lifecycle.cleanup_pid_file();
    immediate_exit(0);
}

}  // namespace

int run_application(const std::vector<std::string>& args, const StartupSteps& steps) {
    install_console_tee();

    Lifecycle& lifecycle = get_lifecycle();
    if (!lifecycle.check_single_instance()) {
        if (lifecycle.held_elsewhere()) raise_running_instance(get_app_data_dir());
        throw ExitRequest{1};
    }
    // The instance is ours: the port opens and the server's threads start while the steps
    // below run; nothing is taken in nor written before start_server has the routes in place.
    api::begin_server_start(api::DEFAULT_PORT);

    // Every exit path stops the microphone and finalises the meeting recordings.
    TeardownHooks hooks;
    hooks.stop_recording = [] {
        stop_recording();
        stop_all_meeting_recorders();
    };
    hooks.shutdown_recorder = [] { shutdown_audio(); };
    hooks.stop_hotkey_listener = [] { stop_listening(); };
    hooks.close_mcp = [] { close_mcp(); };
    hooks.finish_meetings = [] { stop_all_meeting_recorders(); };
    hooks.stop_remote_control = [] { api::stop_remote_control(); };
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
    // What a request reaches of the wiring below waits for it (the public routes answer at once).
    begin_wiring();
    struct WiringDone {
        ~WiringDone() { end_wiring(); }
    } wiring_done;
    api::start_server(api::DEFAULT_PORT);
    register_exit_hooks_port_and_csrf();

    // The wiring step also warms the shell up, before the hotkey listener starts.
    if (steps.wire_voice_and_agents) steps.wire_voice_and_agents();
    // The connector registry loads at its first use: its file is read now, so that the home page
    // and the notice below name it with the other stores' files.
    report_unreadable_mcps_file(get_user_file_path(MCPS_FILENAME));
    // So too the stores first used by a request: the memory and the conversations.
    report_unreadable_memory_file(get_user_file_path(MEMORY_FILENAME));
    if (!is_supabase_configured())
        workspace::chat::report_unreadable_conversations(get_app_data_dir() / workspace::chat::CHAT_DIR);
    end_wiring();
    // Nothing needs it before: its first clean-up is half an hour away, and in a development
    // run its process would start beside the first requests.
    lifecycle.start_watchdog();
    // A store that could not read its file: the user hears of it now, not only in the log.
    for (const auto& problem : store_problems())
        notify("⚠️ Fichier " + problem.file + " illisible", problem.message);

    wait_until_ready(api::get_active_port());

    print("Lancement de l'interface native...");
    const char* headless = std::getenv("ORBELO_HEADLESS");
    if (headless && std::string(headless) == "1") {
        print("🕶️  Mode sans fenêtre (ORBELO_HEADLESS=1) — arrêt par signal (Ctrl+C)");
        wait_for_quit();
        cleanup_and_exit(lifecycle);
    }

    std::string url = api::get_bootstrap_url();
    print("🖥️  Ouverture de la fenêtre native...");
    // The tray starts at the window's first display. Its quit only lets the window go: the
    // shutdown below then runs once, here.
    std::function<void()> tray_starter;
    if (steps.run_tray)
        tray_starter = [run_tray = steps.run_tray, url] {
            Status tray = run_tray(url);
            if (!tray) print("⚠️  Menu bar non disponible: " + tray.error().message);
        };
    Status shown = steps.run_window ? steps.run_window(url, tray_starter)
                                    : Status(fail(ErrorKind::unavailable, "fenêtre native absente"));
    if (shown) {
        lifecycle.graceful_shutdown();
        cleanup_and_exit(lifecycle);
    }
    print(std::string("❌ Erreur interface native: ") + to_string(shown.error().kind) + ": " + shown.error().message);

    // The bare address answers "Accès refusé": where no browser shows up, the sign-in link is
    // all the user has. It carries the token, so it goes to the terminal only, never the log.
    print("⚠️  Interface native indisponible — ouverture dans le navigateur");
    console_private_line("Lien de connexion : " + url);
    // A warning, not work under way: the capsule shows it, then rests.
    notify("⚠️ Orbelo", "Interface native indisponible - ouverture dans le navigateur");
    open_in_browser(url);
    wait_for_quit();
    cleanup_and_exit(lifecycle);
}

}  // namespace orbelo
