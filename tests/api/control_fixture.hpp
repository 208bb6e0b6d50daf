/*
 * Drives the app's routes in-process, without a socket, over stores that live in a temporary
 * directory. A test calls make_stores(), may then adjust the kept options or members, and calls
 * build(), which publishes the services and creates the app. Requests go through call(), which
 * builds them with the fixture's token and hands them straight to the app. The service callbacks
 * capture the fixture and read its members when invoked, so a test can change state between
 * requests. Operations that would affect the running application only append a line to a shared,
 * mutex-guarded list that recorded() copies out.
 */
#pragma once
// The whole app (guard, router, route groups) over private stores in a temporary data
// directory, with the application's operations recorded instead of run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/store/agent_manager.hpp"
#include "agents/memory/memory_graph.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/history.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/session_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update/updater.hpp"

namespace orbelo::api::test {

class ControlRoutesTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The published callbacks capture this fixture, so they are replaced with empty services
        // before its members are destroyed.
        set_api_services({});
        drop_updater();
    }

    // A background update check a route started uses the updater until it ends: the updater
    // goes only after it (left alive, as a leak, if the check outlives a generous bound).
    void drop_updater() {
        // Still null when the test never called build().
        if (!updater) return;
        if (!orbelo::test::wait_until([&] { return !updater->background_check_running(); }, std::chrono::seconds(60))) {
            ADD_FAILURE() << "the background update check still runs";
            (void)updater.release();
            return;
        }
        updater.reset();
    }

    // Stores on the temporary folder; call build() afterwards.
    void make_stores(bool hosted = false) {
        // Kept in a member because the key store and the server config read it through lambdas: a
        // test can change hosted_ later without rebuilding.
        hosted_ = hosted;
        fs::path d = dir.path();
        // Nothing here creates "no-defaults", so no default settings, hotkeys or connectors are
        // read from it.
        settings = std::make_unique<SettingsManager>(d / "settings.yaml", d / "no-defaults");
        ApiKeyManager::Options ko;
        ko.hosted_mode = [this] { return hosted_; };
        keys = std::make_unique<ApiKeyManager>(d / ".env", d / "api_providers.yaml", ko);
        pool = std::make_unique<HotkeysPool>(d / "hotkeys.yaml", d / "no-defaults");
        AgentStoreOptions ao;
        // Looks the pool up at each call, so agents see its current keys; `pool` must be set by
        // the time this runs.
        ao.pool_keys = [this] { return pool->get_keys(); };
        ao.mark_library_id_removed = [](const std::string&) {};
        ao.restore_library_id = [](const std::string&) {};
        agents = std::make_unique<AgentManager>(d / "agents.yaml", ao);
        history = std::make_unique<History>(d / "history.jsonl");
        memory = std::make_unique<MemoryManager>(d / "memory.jsonl");
        MCPRegistryOptions mo;
        mo.mcps_file = d / "mcps.yaml";
        mo.mcp_json_file = d / ".orbelo-mcp.json";
        mo.defaults_dir = d / "no-defaults";
        mo.builtins = builtin_mcps(d, d / "bin" / "orbelo");
        mo.provider_lookup = [](const std::string&) { return std::optional<APIProvider>(); };
        // Only the options are kept here, and the registry is made in build(), so a test can alter
        // them in between. The updater options below work the same way.
        registry_options = mo;
        session = std::make_unique<SessionState>();
        update::UpdaterOptions uo;
        uo.cache_file = d / "update_cache.json";
        uo.root = d;
        uo.version_files = {d / "VERSION"};
        // A loopback address, so an update check does not leave the machine.
        uo.base_url = "http://127.0.0.1:1";
        uo.development = false;
        updater_options = uo;
    }

    void build() {
        // Created only when absent: a test can install its own updater or registry before build(),
        // and a second build() keeps the existing ones while replacing the services and the app.
        if (!updater) updater = std::make_unique<update::Updater>(updater_options);
        if (!registry) registry = std::make_unique<MCPRegistry>(registry_options);
        ApiServices s;
        // This accessor and those like it dereference the member on each call, so a store replaced
        // after build() is picked up, and each must be non-null when a route asks for it.
        s.settings = [this]() -> SettingsManager& { return *settings; };
        s.keys = [this]() -> ApiKeyManager& { return *keys; };
        s.agents = [this]() -> AgentManager& { return *agents; };
        s.pool = [this]() -> HotkeysPool& { return *pool; };
        s.history = [this]() -> History& { return *history; };
        s.session = [this]() -> SessionState& { return *session; };
        s.updater = [this]() -> update::Updater& { return *updater; };
        s.detect_layout = [] { return KeyboardLayoutInfo{"heuristic", "Français", "azerty"}; };
        s.live_layout_map = [this] { return live_map; };
        s.connector_counts = [] { return std::pair<int, int>{1, 3}; };
        s.memory = [this]() -> MemoryManager& { return *memory; };
        s.connectors = [this]() -> MCPRegistry& { return *registry; };
        s.data_dir = dir.path();
        AppControl& c = s.control;
        // Unlike the operations below, this one really acts, on the fixture's session, so tests
        // check the paused state instead of the recorded calls.
        c.toggle_pause = [this] { session->set_paused(!session->is_paused()); };
        c.quit = [this] { record("quit"); };
        c.restart = [this] { record("restart"); };
        c.kill = [this] { record("kill"); };
        c.quit_for_update = [this] { record("quit_for_update"); };
        // The cast drops the fraction: a ttl of 2.9 is recorded as "pause_listening 2".
        c.pause_listening = [this](double ttl) { record("pause_listening " + std::to_string(static_cast<int>(ttl))); };
        c.resume_listening = [this] { record("resume_listening"); };
        c.refresh_enter_to_finish = [this] { record("refresh_enter_to_finish"); };
        // Records only that the call happened; the two agent lists are ignored.
        c.reregister_hotkeys = [this](const std::vector<Agent>&, const std::vector<Agent>&) {
            record("reregister_hotkeys");
        };
        // Read at each call, so a test can set another count, or an error, after build().
        c.input_device_count = [this]() -> Result<int> { return input_devices; };
        c.accessibility_ok = [] { return true; };
        c.open_folder = [this](const fs::path& p) -> Status {
            record("open " + p.string());
            return {};
        };
        // Tested once, here, so a fake installer has to be set before build().
        if (install_update) s.install_update = install_update;
        set_api_services(s);
        ServerConfig config;
        config.data_dir = dir.path();
        config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
        // The same token that call() sends in its header, which is how its requests match this
        // server.
        config.local_token = token;
        config.backend_configured = [this] { return hosted_; };
        config.current_user = [] { return std::optional<User>(User{"u1", "ana@example.com"}); };
        app = create_app(config);
    }

    // The lock lets an operation running on another thread record while the test reads the list.
    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
    }
    // Returns a copy made under the lock, so the caller can inspect it while further calls are
    // recorded.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Needs build() first, as it uses `app`. Passing false for with_header leaves the token out,
    // for tests of requests that lack it.
    Response call(const std::string& method, const std::string& target, std::string body = {},
                  bool with_header = true) {
        Request r;
        r.method = method;
        // Splits at the first '?': "/a%20b?x=%31" gives the path "/a b" and the query "x=%31",
        // still encoded. Without a '?', q is npos and the whole target is the path.
        auto q = target.find('?');
        r.path = url_decode(target.substr(0, q), false);
        if (q != std::string::npos) r.query_string = target.substr(q + 1);
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"}, {"content-type", "application/json"}};
        if (with_header) r.headers.push_back({"x-orbelo-token", token});
        // Body and position are held by shared pointers, so copies of the reader advance together
        // and keep the data alive.
        auto data = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(data->size());
        source.read = [data, pos](char* buf, std::size_t n) -> long long {
            // Gives at most what is left: a 5-byte body read with a 4-byte buffer returns 4, then
            // 1, then 0 for the end.
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }
    Response send(const std::string& method, const std::string& target, const Json& body) {
        return call(method, target, body.dump());
    }
    static Json json_of(const Response& r) {
        // With exceptions turned off, a body that is not JSON comes back discarded and becomes
        // null, so a test fails on its comparison instead of on a throw.
        Json j = Json::parse(r.body, nullptr, false);
        return j.is_discarded() ? Json() : j;
    }

    // Declared first and so destroyed last, after the stores whose files lie in it.
    orbelo::test::TempDir dir;
    std::string token = random_hex_token(32);
    bool hosted_ = false;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<ApiKeyManager> keys;
    std::unique_ptr<HotkeysPool> pool;
    std::unique_ptr<AgentManager> agents;
    std::unique_ptr<History> history;
    std::unique_ptr<MemoryManager> memory;
    MCPRegistryOptions registry_options;
    std::unique_ptr<MCPRegistry> registry;
    std::unique_ptr<SessionState> session;
    update::UpdaterOptions updater_options;
    // The package installer of a packaged run (absent: the real one).
    std::function<std::pair<bool, std::string>(const std::string&, const std::optional<std::string>&)> install_update;
    // TearDown drops it before the other members go, once its background check has ended.
    std::unique_ptr<update::Updater> updater;
    std::unique_ptr<App> app;
    LayoutMap live_map;
    Result<int> input_devices = 1;
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace orbelo::api::test
