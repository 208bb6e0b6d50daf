/*
 * Connects to MCP servers, local child processes over stdio or remote ones over HTTP, and lets
 * ordinary threads use their tools through blocking calls. One io_context thread runs the
 * connections and tool calls as coroutines; run_in_mcp_loop posts the work there and blocks its
 * caller on a future until an answer, a time-out, a stop request or stop() settles it.
 * ensure_servers leads through connect_one to connect_local or connect_remote, and store_connected
 * then publishes the session with its tools; execute_tool picks the owner of a tool name and calls
 * that session. The server and tool tables are shared under state_mutex. A second thread closes
 * servers left idle beyond their rule. Work is refused until start() has run, which ensure_servers
 * does itself when needed.
 */
#include "connectors/mcp_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/crypto.hpp"
#include "mcp/client_session.hpp"

namespace orbelo {

// Idle time after which run_idle_check closes a connector, by id. Zero means it is not closed for
// idleness, as for "memory"; "_default" serves the ids that have no rule of their own.
std::map<std::string, std::chrono::seconds> default_cleanup_rules() {
    using std::chrono::seconds;
    return {{"memory", seconds(0)},          {"applescript", seconds(7200)}, {"playwright", seconds(1800)},
            {"brave-search", seconds(7200)}, {"filesystem", seconds(7200)},  {"_default", seconds(7200)}};
}

namespace {

using Clock = std::chrono::steady_clock;
using mcp::ClientSession;
using mcp::McpError;

// Ids that get MS365_MCP_OAUTH_TOKEN (first list) or ORBELO_FERNET_KEY (second list) in their
// child's environment. Being listed is not enough: child_environment also requires
// is_verified_builtin to accept the id.
const char* const MS365_TOKEN_IDS[] = {"outlook", "outlook-graph", "outlook-365", "ms365"};
const char* const FERNET_KEY_IDS[] = {"orbelo-gmail", "orbelo-outlook"};

// The program's own settings and secrets, by name prefix: never a reference's value for a
// connector, except those of PROGRAM_VALUES_FOR for the verified connector that needs them.
const char* const PROGRAM_PREFIXES[] = {"ORBELO_", "SUPABASE_", "GOOGLE_OAUTH_", "MS365_MCP_"};
// Ties program variables to the one connector id that may reference them; the lookup in
// child_environment reads it.
struct ProgramValues {
    const char* connector_id;
    std::vector<std::string> names;
};
const ProgramValues PROGRAM_VALUES_FOR[] = {
    {"google-workspace", {"GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET"}},
};

// Compares an upper-cased copy, so "orbelo_home" counts as a program variable just like
// "ORBELO_HOME".
bool is_program_variable(const std::string& name) {
    std::string upper = name;
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast to unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* p : PROGRAM_PREFIXES)
        if (upper.starts_with(p)) return true;
    return false;
}

// A tool description that replaces the one sent by the server in get_tools_description.
struct FixedText {
    const char* name;
    const char* text;  // nullptr: hidden
};

// Keyed by tool name alone, whichever connector offers it. A nullptr text only leaves the tool out
// of the written description: get_available_tools still returns it and call_tool still runs it.
const FixedText FIXED_TOOL_TEXTS[] = {
    {"browser_navigate",
     "[RECHERCHE EXTERNE] Ouvre Chrome pour rechercher sur internet. NE PAS utiliser pour la "
     "page actuelle. Params: {url: string}"},
    {"browser_click", "[CHROME] Clique dans Chrome. Params: {element: string, ref: string}"},
    {"browser_type", "[CHROME] Tape dans Chrome. Params: {element: string, ref: string, text: string}"},
    {"browser_snapshot", "[CHROME] Capture Chrome. Params: {}"},
    {"browser_close", "[CHROME] Ferme Chrome"},
    {"notify", "Affiche une notification. Params: {title: string, message: string}"},
    {"paste_text", "Colle du texte. Params: {text: string}"},
    {"get_clipboard", "Lit le presse-papier"},
    {"capture_context", "Capture titre fenêtre + app active"},
    {"screenshot", "Capture d'écran"},
    {"execute_script",
     "AppleScript + Safari. UTILISER EN PRIORITÉ pour lire/remplir la page Safari actuelle de "
     "l'utilisateur. Params: {script_content: string}"},
    {"search_nodes", "Cherche dans memory (infos perso). Params: {query: string}"},
    {"read_graph", "Lit tout le knowledge graph"},
    {"browser_tabs", nullptr},
    {"browser_install", nullptr},
    {"browser_resize", nullptr},
    {"browser_console_messages", nullptr},
    {"browser_network_requests", nullptr},
    {"browser_handle_dialog", nullptr},
    {"browser_evaluate", nullptr},
    {"browser_file_upload", nullptr},
    {"browser_fill_form", nullptr},
    {"browser_press_key", nullptr},
    {"browser_navigate_back", nullptr},
    {"browser_run_code", nullptr},
    {"browser_take_screenshot", nullptr},
    {"browser_drag", nullptr},
    {"browser_hover", nullptr},
    {"browser_select_option", nullptr},
    {"browser_wait_for", nullptr},
    {"get_scripting_tips", nullptr},
    {"create_entities", nullptr},
    {"create_relations", nullptr},
    {"add_observations", nullptr},
    {"delete_entities", nullptr},
    {"delete_observations", nullptr},
    {"delete_relations", nullptr},
    {"open_nodes", nullptr},
};

// Returns nullptr for a name without a table entry. A hidden tool does return an entry, with a
// null text, so callers must test the two cases apart.
const FixedText* find_fixed(const std::string& name) {
    for (const auto& f : FIXED_TOOL_TEXTS)
        if (name == f.name) return &f;
    return nullptr;
}

// Wall-clock seconds since the epoch, the default time source of d_now for last_used and the idle
// check.
double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 60000 ms -> "60.0", 250 ms -> "0.25".
std::string seconds_text(std::chrono::milliseconds d) {
    double s = static_cast<double>(d.count()) / 1000.0;
    char buf[32];
    // Whole seconds go through "%.1f" because "%g" would drop the decimal: 60000 ms would read
    // "60" instead of "60.0".
    if (d.count() % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%.1f", s);
    else
        std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string cut(const std::string& s, std::size_t n) { return utf8_truncate(s, n); }

// {"a", "b"} gives ['a', 'b'] and an empty list gives []; used for the names quoted in call_tool's
// error texts.
std::string list_notation(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "${NAME}" references inside a value, replaced by lookup(NAME); unknown ones stay as written.
std::string expand_references(const std::string& value,
                              const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    // For "a${X}b" with X = 1: start is 1, end is 4, the name is the one character at 3, and i
    // moves to 5, giving "a1b". The scan runs over the input and not over the output, so a
    // looked-up text that itself holds "${...}" is not expanded again and cannot loop.
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        auto start = value.find("${", i);
        if (start == std::string::npos) break;
        auto end = value.find('}', start + 2);
        // An opening "${" without a closing brace ends the scan; the rest, brace included, is
        // appended unchanged after the loop.
        if (end == std::string::npos) break;
        out.append(value, i, start - i);
        std::string name = value.substr(start + 2, end - start - 2);
        // "${}" has no name to look up, so it stays as written like an unknown reference.
        auto found = name.empty() ? std::nullopt : lookup(name);
        out += found ? *found : value.substr(start, end - start + 1);
        i = end + 1;
    }
    out.append(value, i, std::string::npos);
    return out;
}

// Strings come out without quotes, other values as compact JSON: 3 gives "3", true gives "true".
// The replace handler puts a substitute character for invalid UTF-8, where the default one would
// throw.
std::string json_text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the loop knows of its callers: how many wait for an answer, and when the last one got
// theirs (steady clock ticks).
struct LoopWatch {
    // Raised by run_in_mcp_loop before it posts its work, lowered once by whichever side settles
    // the call.
    std::atomic<int> waiting{0};
    std::atomic<Clock::rep> last_answer{0};
};

Clock::rep clock_ticks() { return Clock::now().time_since_epoch().count(); }

// Runs the loop until it is stopped. While a caller waits for an answer, and for `spin` after
// one got it (a caller making calls one after another sends the next at once), an idle loop
// looks for work for `spin` before it sleeps in the reactor.
void run_loop(asio::io_context& loop, const LoopWatch& watch, std::chrono::microseconds spin) {
    // A spin of zero turns the polling off: the loop then goes straight to the blocking run_one.
    const Clock::rep spin_ticks = std::chrono::duration_cast<Clock::duration>(spin).count();
    // The acquire load pairs with the decrement in settle(): a loop that reads zero waiters also
    // sees the answer time stored just before it, so it goes on polling for the next call.
    auto awaited = [&] {
        return watch.waiting.load(std::memory_order_acquire) > 0 ||
               clock_ticks() - watch.last_answer.load(std::memory_order_relaxed) < spin_ticks;
    };
    while (!loop.stopped()) {
        if (spin_ticks > 0 && awaited()) {
            // poll_one runs at most one ready handler and does not block. When one ran, the outer
            // loop starts over with a new polling window; when none came in time, control falls to
            // run_one.
            const auto until = Clock::now() + spin;
            bool ran = false;
            while (!ran && !loop.stopped() && Clock::now() < until) ran = loop.poll_one() > 0;
            if (ran) continue;
        }
        // Sleeps until a handler is ready or the loop is stopped. An exception thrown by a handler
        // leaves this function; the thread body in start() logs it and enters again.
        loop.run_one();
    }
}

}  // namespace

// One connected server. Entries are made by store_connected and removed by close_one, close_all or
// stop(), under state_mutex.
struct ServerState {
    std::string name;
    std::shared_ptr<ClientSession> session;
    std::string transport;  // stdio or http
    bool connected = false;
    // Seconds on d_now's clock, refreshed on connection, when a call starts and ends, and when
    // ensure_servers finds the server already connected. Without a value the idle check leaves the
    // server alone.
    std::optional<double> last_used;
    std::vector<ToolSchema> tools;
    std::map<std::string, Json> annotations;  // tool name -> the server's hints
    int in_flight = 0;                        // calls running on it; the idle check waits for them
};

// One tool name with its providers. unregister_locked drops the entry when its last owner goes, so
// an entry in the table has at least one owner.
struct ToolEntry {
    std::string name;
    // Every connector offering the name, oldest first; the last one runs the tool.
    std::vector<std::pair<std::string, ToolSchema>> owners;
};

using ServerFilter = MCPClient::ServerFilter;

// No filter lets every id through, while a filter that is present but empty lets none through.
bool allowed_by(const ServerFilter& filter, const std::string& id) {
    return !filter || std::find(filter->begin(), filter->end(), id) != filter->end();
}

// The owner that runs a name under a filter: the newest one the filter allows.
const std::pair<std::string, ToolSchema>* owner_of(const ToolEntry& e, const ServerFilter& filter) {
    // With owners [a, b], no filter gives b and a filter {a} gives a. The pointer leads into the
    // tool table, so it may be used only while state_mutex is held.
    for (auto it = e.owners.rbegin(); it != e.owners.rend(); ++it)
        if (allowed_by(filter, it->first)) return &*it;
    return nullptr;
}

// A connection being made: a second ensure_servers for the same id waits for it instead of
// starting another child. Loop only.
struct Connecting {
    // The timer is set never to expire by itself: it serves as an event, and cancelling it in
    // connect_one's finish wakes all who wait on it.
    explicit Connecting(asio::io_context& io) : done(io) { done.expires_at(asio::steady_timer::time_point::max()); }
    asio::steady_timer done;
    // Tells a wake-up caused by the end of the connection from one caused by the waiter's own
    // cancellation, since both end the timer wait with an error code.
    bool finished = false;
    bool ok = false;
    std::optional<std::string> reason;
};

// What a waiter of run_in_mcp_loop gets when stop() ends its work.
struct StoppedDuringCall {};

// State and coroutines behind the public class. Each mutex has its own domain: start_stop for the
// loop's life, config_mutex for the configuration, state_mutex for servers and tools,
// reasons_mutex for failures, waiters_mutex for blocked callers, gc_mutex for the idle thread's
// stop flag.
struct MCPClient::Impl {
    MCPClientOptions opt;
    double d_now() const { return opt.clock ? opt.clock() : system_now(); }
    fs::path config_path;

    std::mutex config_mutex;
    bool config_read = false;
    Json servers_config = Json::object();  // the mcpServers map

    std::mutex start_stop;
    // Shared because the loop thread and each run_in_mcp_loop call hold a copy: the io_context
    // outlives stop()'s reset for as long as one of them still uses it.
    std::shared_ptr<asio::io_context> io;
    // The callers the loop serves (it looks for their answers before sleeping).
    std::shared_ptr<LoopWatch> watch = std::make_shared<LoopWatch>();
    // Keeps the io_context from running out of work and stopping itself while no connection or
    // call is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    // Written under start_stop, and atomic because started() and ensure_servers read it without
    // that lock.
    std::atomic<bool> started{false};
    std::mutex gc_mutex;
    std::condition_variable gc_cv;
    bool gc_stop = false;
    std::thread gc_thread;

    // Written on the loop only; read from any thread under the lock.
    mutable std::mutex state_mutex;
    // Holds the same ids as `servers`; both change together under state_mutex, and run_idle_check
    // relies on it when it looks ids up with at().
    std::vector<std::string> order;  // connected ids, connection order
    std::map<std::string, ServerState> servers;
    std::vector<ToolEntry> tools;

    mutable std::mutex reasons_mutex;
    // Outcome of the latest ensure_servers only, cleared when the next one begins. The
    // `unreachable` map below lasts across calls, until the id connects.
    std::map<std::string, std::string> last_reasons;
    // id -> reason, for the connectors whose latest connection attempt failed.
    std::map<std::string, std::string> unreachable;

    std::map<std::string, std::shared_ptr<Connecting>> connecting;  // loop only

    // Waiters of run_in_mcp_loop, ended by stop() with their time-out text.
    std::mutex waiters_mutex;
    // Waiter number to the function that settles its promise with StoppedDuringCall. A call adds
    // its entry before posting its work and erases it when it returns.
    std::map<long long, std::function<void()>> waiters;
    long long next_waiter = 0;
    // Set by end_waiters and cleared by start(): while it is set, a new call would have nobody
    // left to end it, so it is refused.
    bool waiters_closed = false;

    // ---- run_in_mcp_loop -------------------------------------------------------------
    // ends_with_stop: false only for stop()'s own closing work.
    template <class T>
    Result<T> run_in_mcp_loop(std::function<asio::awaitable<T>()> work_fn,
                              std::optional<std::chrono::milliseconds> timeout = {}, bool ends_with_stop = true,
                              const MCPClient::StopCheck& should_stop = {}) {
        // The limit covers the whole piece of work, connection steps or tool call, as seen by the
        // blocked caller.
        auto limit = timeout.value_or(opt.operation_timeout);
        const std::string timed_out = "MCP operation timed out after " + seconds_text(limit) + "s";
        std::shared_ptr<asio::io_context> loop;
        {
            // Taking a copy of the pointer under the lock means a concurrent stop() either is seen
            // here as "not started" or leaves this call with a live io_context.
            std::lock_guard lock(start_stop);
            if (!started || !io)
                loop = nullptr;
            else
                loop = io;
        }
        if (!loop) return fail(ErrorKind::unavailable, "MCP not started. Call start() first.");
        // Whoever settles the call (its work, stop(), or the caller giving up) counts it out of
        // the watch's `waiting`: the loop looks for an answer only while one is still to come.
        struct Shared {
            // Held by shared_ptr since the caller may give up and return while the coroutine is
            // still running and its completion handler still to come.
            std::promise<T> promise;
            std::atomic<bool> settled{false};
            std::shared_ptr<LoopWatch> watch;
            // exchange lets exactly one side win. Only the winner may touch the promise, because
            // setting a promise twice throws, and only the winner lowers `waiting`, which keeps
            // the count exact.
            bool settle() {
                if (settled.exchange(true)) return false;
                // Stored before the count falls, so that the loop does not see zero waiters
                // together with an old answer time and go to sleep too soon.
                watch->last_answer.store(clock_ticks(), std::memory_order_relaxed);
                --watch->waiting;
                return true;
            }
        };
        auto shared = std::make_shared<Shared>();
        shared->watch = watch;
        // Counted before the work is posted, so the loop can already be polling when it arrives.
        // From here on each way out must go through settle().
        ++watch->waiting;
        auto future = shared->promise.get_future();
        long long waiter = 0;
        if (ends_with_stop) {
            // The closed flag is tested and the waiter added under one lock: end_waiters either
            // finds this waiter in the map or makes the call be refused here.
            std::lock_guard lock(waiters_mutex);
            if (waiters_closed) {
                (void)shared->settle();
                return fail(ErrorKind::unavailable, "MCP not started. Call start() first.");
            }
            // Numbers start at 1, which leaves 0 to mean "not registered" for the closing work of
            // stop(); forget_waiter relies on it.
            waiter = ++next_waiter;
            waiters[waiter] = [shared] {
                if (shared->settle()) shared->promise.set_exception(std::make_exception_ptr(StoppedDuringCall{}));
            };
        }
        auto forget_waiter = [&] {
            if (!waiter) return;
            std::lock_guard lock(waiters_mutex);
            waiters.erase(waiter);
        };
        auto signal = std::make_shared<asio::cancellation_signal>();
        // work_fn is called inside the posted handler, so the coroutine is created and run on the
        // loop thread, where it may use the loop-only members.
        asio::post(*loop, [loop, shared, signal, work_fn = std::move(work_fn)] {
            asio::co_spawn(*loop, work_fn(),
                           asio::bind_cancellation_slot(
                               // The handler keeps the signal alive: the slot it feeds
                               // is used until the work completes, even after a time-out.
                               signal->slot(), [shared, signal](std::exception_ptr e, T value) {
                                   // An answer that comes after a time-out, a stop request or
                                   // stop() is dropped here: the caller has already left with its
                                   // own result.
                                   if (!shared->settle()) return;
                                   if (e)
                                       shared->promise.set_exception(e);
                                   else
                                       shared->promise.set_value(std::move(value));
                               }));
        });
        bool stopped = false;
        // With a stop check the wait is cut into slices of at most MCP_STOP_CHECK_INTERVAL and
        // should_stop is asked after each one, on the caller's thread. The last slice is shortened
        // to the time left, so the overall limit still holds.
        if (should_stop) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!stopped) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) break;
                if (future.wait_for(std::min<std::chrono::steady_clock::duration>(left, MCP_STOP_CHECK_INTERVAL)) ==
                    std::future_status::ready)
                    break;
                stopped = should_stop();
            }
        } else {
            (void)future.wait_for(limit);
        }
        // Given up unless the answer came meanwhile (it is then taken below).
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && shared->settle()) {
            // This thread won settle(), so the outcome is its own to choose: cancelled when
            // should_stop asked for it, timeout otherwise. It returns without waiting for the
            // coroutine to wind down, so work passed in must own its captures or refer only to
            // what outlives the call.
            forget_waiter();
            // Emitted from the loop thread because a cancellation_signal is not thread-safe and
            // the coroutine uses its slot there.
            asio::post(*loop, [signal] { signal->emit(asio::cancellation_type::terminal); });
            if (stopped) return fail(ErrorKind::cancelled, MCP_CALL_CANCELLED);
            return fail(ErrorKind::timeout, timed_out);
        }
        forget_waiter();
        // Another side may have settled the call without having filled the promise yet; get() then
        // blocks for that short moment. Exceptions thrown by the work are rethrown here and turned
        // into an error result.
        try {
            return future.get();
        } catch (const StoppedDuringCall&) {
            // Calls ended by stop() report the same kind and text as a real time-out.
            return fail(ErrorKind::timeout, timed_out);
        } catch (const std::exception& e) {
            return fail(ErrorKind::internal, e.what());
        } catch (...) {
            return fail(ErrorKind::internal, "unknown error");
        }
    }

    // Ends every waiter at once (stop); later calls are refused until the next start.
    void end_waiters() {
        // The callbacks are swapped out under the lock and run after it is released, as each
        // caller they wake takes waiters_mutex itself in forget_waiter.
        std::map<long long, std::function<void()>> ending;
        {
            std::lock_guard lock(waiters_mutex);
            waiters_closed = true;
            ending.swap(waiters);
        }
        for (auto& [id, end] : ending) end();
    }
    void open_waiters() {
        std::lock_guard lock(waiters_mutex);
        waiters_closed = false;
    }

    // ---- configuration ---------------------------------------------------------------
    Status read_config_locked() {
        // Marked as read even when the steps below fail: ensure_config reports such a failure
        // once, and later it is config_entry that reads the file again for an id it does not hold.
        config_read = true;
        servers_config = Json::object();
        std::error_code ec;
        // The fallback file counts only when the main one does not exist; a main file that exists
        // but cannot be read is an error. When neither exists the result is a success with no
        // connectors.
        fs::path path = config_path;
        if (!fs::exists(path, ec) && opt.fallback_config_file && fs::exists(*opt.fallback_config_file, ec))
            path = *opt.fallback_config_file;
        if (!fs::exists(path, ec)) return {};
        auto text = read_file(path);
        if (!text) return fail(ErrorKind::io, "Configuration des connecteurs illisible", path.string());
        auto parsed = parse_json(*text);
        if (!parsed)
            return fail(ErrorKind::parse, "Configuration des connecteurs illisible",
                        path.string() + ": " + parsed.error().detail);
        // Valid JSON without an "mcpServers" object is accepted too and leaves the map empty.
        if (parsed->is_object()) {
            auto it = parsed->find("mcpServers");
            if (it != parsed->end() && it->is_object()) servers_config = *it;
        }
        return {};
    }

    // Reads the file on first use only; the lock makes concurrent first callers read it once.
    Status ensure_config() {
        std::lock_guard lock(config_mutex);
        if (config_read) return {};
        return read_config_locked();
    }

    // The entry of an id; an id missing from what was read makes the file be read again, so
    // a connector enabled after the first read is found.
    std::optional<Json> config_entry(const std::string& id) {
        std::lock_guard lock(config_mutex);
        auto it = servers_config.find(id);
        if (it != servers_config.end() && it->is_object()) return *it;
        // read_config_locked empties the map before it reads, so the old content is kept aside and
        // put back when the second reading fails. Otherwise one unreadable moment of the file
        // would lose the connectors already known.
        Json before = servers_config;
        if (!read_config_locked()) servers_config = before;
        it = servers_config.find(id);
        if (it != servers_config.end() && it->is_object()) return *it;
        return std::nullopt;
    }

    // ---- registry (loop writes, under state_mutex) -------------------------------------
    void register_tools_locked(const std::string& id, const std::vector<ToolSchema>& list) {
        // The caller holds state_mutex. Registering again moves an id to the end of the owners:
        // with [a, b], a reconnecting gives [b, a], and a now runs the tool.
        for (const auto& t : list) {
            auto it = std::find_if(tools.begin(), tools.end(), [&](const ToolEntry& e) { return e.name == t.name; });
            if (it == tools.end()) {
                tools.push_back(ToolEntry{t.name, {{id, t}}});
                continue;
            }
            auto& owners = it->owners;
            owners.erase(std::remove_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == id; }),
                         owners.end());
            owners.emplace_back(id, t);
        }
    }

    // The caller holds state_mutex. A name shared by [a, b] falls back to a when b goes; a name
    // left without owners disappears from the tool table.
    void unregister_locked(const std::string& id) {
        for (auto& e : tools)
            e.owners.erase(
                std::remove_if(e.owners.begin(), e.owners.end(), [&](const auto& o) { return o.first == id; }),
                e.owners.end());
        tools.erase(std::remove_if(tools.begin(), tools.end(), [](const ToolEntry& e) { return e.owners.empty(); }),
                    tools.end());
    }

    // Tools without an annotations object are left out, and get_tool_annotations then answers null
    // for them.
    static std::map<std::string, Json> annotations_of(const std::vector<mcp::ToolInfo>& infos) {
        std::map<std::string, Json> out;
        for (const auto& t : infos)
            if (t.annotations.is_object()) out[t.name] = t.annotations;
        return out;
    }

    void store_connected(const std::string& id, std::shared_ptr<ClientSession> session, std::string transport,
                         std::vector<ToolSchema> list, std::map<std::string, Json> annotations) {
        // Server, order and tools change under one lock, so a reader cannot find a tool whose
        // server is not there yet.
        std::lock_guard lock(state_mutex);
        ServerState st;
        st.name = id;
        st.session = std::move(session);
        st.transport = std::move(transport);
        st.connected = true;
        st.last_used = d_now();
        st.tools = list;
        st.annotations = std::move(annotations);
        servers[id] = std::move(st);
        // Erased before it is appended, so that an id appears once in `order` and a reconnected
        // one moves to the end.
        order.erase(std::remove(order.begin(), order.end(), id), order.end());
        order.push_back(id);
        register_tools_locked(id, list);
    }

    // Loop only.
    bool close_one(const std::string& id) {
        // The session is moved out under the lock and closed after the lock is released. The tools
        // are gone from the table by then, so no new call can pick this server; a call already
        // running keeps the session object alive through its own pointer.
        std::shared_ptr<ClientSession> session;
        {
            std::lock_guard lock(state_mutex);
            auto it = servers.find(id);
            if (it == servers.end()) return false;
            session = std::move(it->second.session);
            servers.erase(it);
            order.erase(std::remove(order.begin(), order.end(), id), order.end());
            unregister_locked(id);
        }
        if (session) session->close();
        return true;
    }

    void close_all() {
        std::vector<std::string> ids;
        {
            std::lock_guard lock(state_mutex);
            // Works on a copy because close_one erases from `order` as it goes. A failing close is
            // logged and the next id still gets its turn.
            ids = order;
        }
        for (const auto& id : ids) {
            try {
                close_one(id);
            } catch (const std::exception& e) {
                console_line(std::string("[MCP] ⚠️ Error closing ") + id + ": " + e.what());
            }
        }
        std::lock_guard lock(state_mutex);
        servers.clear();
        order.clear();
        tools.clear();
    }

    // ---- connections (coroutines on the loop) -----------------------------------------
    void record_reason(std::map<std::string, std::string>& reasons, const std::string& id, const std::string& reason) {
        reasons[id] = reason;
    }

    // The order of the tests decides. Without a token the text is not looked at: the stored file
    // alone tells expired from missing. With one, "401 Unauthorized" gives expired, "Connect
    // Timeout" gives time-out since case is ignored there, and other texts give the general error.
    static std::string classify_remote(const std::string& text, bool has_token, bool has_file) {
        // Without any token a refusal means the user never signed in: missing, not expired.
        if (!has_token) return has_file ? MCP_FAIL_AUTH_EXPIRED : MCP_FAIL_AUTH_MISSING;
        if (text.find("401") != std::string::npos || text.find("Unauthorized") != std::string::npos)
            return MCP_FAIL_AUTH_EXPIRED;
        if (lower(text).find("timeout") != std::string::npos) return MCP_FAIL_TIMEOUT;
        return MCP_FAIL_ERROR;
    }

    // Builds the child's variables in layers: the base environment, then the entry's "env" values
    // with their references expanded, then the secrets for verified built-ins. A later layer
    // replaces an earlier one of the same name.
    std::map<std::string, std::string> child_environment(const std::string& id, const Json& entry) {
        std::map<std::string, std::string> env =
            opt.base_environment ? opt.base_environment() : base_child_environment();
        const bool verified = opt.is_verified_builtin && opt.is_verified_builtin(id);
        // The program's own variables (its data directory) stay with its own connectors.
        if (!verified) std::erase_if(env, [](const auto& kv) { return is_program_variable(kv.first); });
        // Copied before the entry's values are added, so a reference sees the base value whatever
        // the order of the entry's keys.
        const std::map<std::string, std::string> given = env;

        // The entry's own values, decrypted, gathered first so that one of them may refer to
        // another that comes later.
        std::map<std::string, std::string> own;
        const auto e = entry.find("env");
        const bool has_env = e != entry.end() && e->is_object();
        if (has_env)
            for (auto it = e->begin(); it != e->end(); ++it) {
                // A null means "not given": the variable keeps its base value, if it has one,
                // instead of becoming the text "null".
                if (it.value().is_null()) continue;
                std::string value = json_text_form(it.value());
                own[it.key()] = is_encrypted(value) ? decrypt(value) : value;
            }
        // Looks in the entry, then the program values, then the base environment, then the
        // provider keys. Own values that contain "${" are passed over, which rules out cycles:
        // with PATH = "${PATH}:/opt" and a base PATH of /usr/bin, the name resolves to the base
        // one and gives "/usr/bin:/opt".
        auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            if (auto it = own.find(name); it != own.end() && it->second.find("${") == std::string::npos)
                return it->second;
            // Decided before the base environment and the provider keys are tried: a program
            // variable is given only to the connector listed for it, and for others the reference
            // stays as written in the child's variable.
            if (is_program_variable(name)) {
                const bool vetted = verified || (opt.is_verified_connector && opt.is_verified_connector(id));
                for (const auto& p : PROGRAM_VALUES_FOR)
                    if (vetted && id == p.connector_id &&
                        std::find(p.names.begin(), p.names.end(), name) != p.names.end())
                        return opt.program_value(name);
                return std::nullopt;
            }
            if (auto it = given.find(name); it != given.end()) return it->second;
            return opt.provider_key(name);
        };
        if (has_env)
            for (auto it = e->begin(); it != e->end(); ++it) {
                if (it.value().is_null()) continue;
                std::string value = expand_references(json_text_form(it.value()), lookup);
                // Decryption comes after the expansion, because the value may be encrypted in the
                // entry itself or have become so through a reference.
                if (is_encrypted(value)) value = decrypt(value);
                env[it.key()] = value;
            }
        // Done last, so these values win over whatever the entry sets under the same names. A key
        // or token that cannot be obtained is simply not added.
        if (verified) {
            for (const char* fid : FERNET_KEY_IDS)
                if (id == fid) {
                    auto key = opt.fernet_key ? opt.fernet_key() : get_fernet_key();
                    if (key) env["ORBELO_FERNET_KEY"] = *key;
                }
            for (const char* mid : MS365_TOKEN_IDS)
                if (id == mid) {
                    auto token = opt.load_ms365_token ? opt.load_ms365_token() : load_ms365_token();
                    if (token) env["MS365_MCP_OAUTH_TOKEN"] = *token;
                }
        }
        return env;
    }

    // A remote tool without an input schema gets an empty object as its parameters; for a local
    // one the null is kept. get_tools_description treats both as having no parameters.
    static std::vector<ToolSchema> to_schemas(const std::vector<mcp::ToolInfo>& infos, bool remote) {
        std::vector<ToolSchema> out;
        for (const auto& t : infos) {
            ToolSchema s;
            s.name = t.name;
            s.description = t.description;
            s.parameters = t.input_schema;
            if (remote && s.parameters.is_null()) s.parameters = Json::object();
            out.push_back(std::move(s));
        }
        return out;
    }

    // Parameters are taken by value because a coroutine may outlive the caller's variables. The
    // map of reasons is shared for the same cause: a caller that timed out has left while this may
    // still write to it.
    asio::awaitable<bool> connect_local(std::string id, Json entry,
                                        std::shared_ptr<std::map<std::string, std::string>> reasons) {
        std::shared_ptr<ClientSession> session;
        std::string failure;
        try {
            ProcessOptions po;
            po.argv.push_back(json_string(entry, "command"));
            // Thrown into the handler below, so that a missing command ends like other failures:
            // logged, recorded as MCP_FAIL_ERROR, false returned.
            if (po.argv.front().empty()) throw McpError(McpError::Kind::failure, "no command");
            if (auto a = entry.find("args"); a != entry.end() && a->is_array())
                for (const auto& arg : *a) {
                    // Arguments that are not strings become their JSON text, so 8080 is passed as
                    // "8080"; encrypted ones are decrypted just before the launch.
                    std::string text = json_text_form(arg);
                    if (is_encrypted(text)) text = decrypt(text);
                    po.argv.push_back(text);
                }
            po.env = child_environment(id, entry);
            auto transport = mcp::StdioTransport::spawn(*io, std::move(po));
            if (!transport)
                throw McpError(
                    McpError::Kind::failure,
                    transport.error().message +
                        (transport.error().detail.empty() ? std::string() : " (" + transport.error().detail + ")"));
            session = std::make_shared<ClientSession>(*io, std::move(*transport));
            session->start();
            // The protocol requires the initialize exchange before other requests. The server is
            // stored only once its tool list is in, so other threads do not see a half-made
            // connection.
            co_await session->initialize();
            auto infos = co_await session->list_tools();
            auto list = to_schemas(infos, false);
            store_connected(id, session, "stdio", list, annotations_of(infos));
            console_line("[MCP] ✅ " + id + " connected (" + std::to_string(list.size()) + " tools)");
            co_return true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Null when the launch itself failed. Otherwise the session was not stored, and it must be
        // closed here since close_one would not find it.
        if (session) session->close();
        console_line("[MCP] ❌ Failed to connect " + id + ": " + cut(failure, 100));
        (*reasons)[id] = MCP_FAIL_ERROR;
        co_return false;
    }

    asio::awaitable<bool> connect_remote(std::string id, Json entry,
                                         std::shared_ptr<std::map<std::string, std::string>> reasons) {
        auto token = opt.load_token ? opt.load_token(id) : load_token_for(id, json_string(entry, "url"));
        // Used only to word a failure: stored credentials that yield no token mean an expired
        // sign-in, no stored file means the user never signed in.
        bool has_file = false;
        if (opt.token_file_exists) {
            has_file = opt.token_file_exists(id);
        } else if (auto p = _token_path(id)) {
            std::error_code ec;
            has_file = fs::exists(*p, ec);
        }
        std::shared_ptr<ClientSession> session;
        std::string failure;
        // At most two rounds. The second is reached only when a token was refused and the refresh
        // returned a different one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            failure.clear();
            try {
                mcp::HttpTransportOptions ho;
                ho.url = json_string(entry, "url");
                // Without a token the connection is still tried, as a server may not ask for one.
                if (token) ho.bearer = *token;
                ho.connect_timeout = std::min(opt.http_open_timeout, MCP_HTTP_CLIENT_TIMEOUT);
                ho.read_timeout = MCP_HTTP_CLIENT_TIMEOUT;
                session = std::make_shared<ClientSession>(*io, std::make_unique<mcp::HttpTransport>(io, std::move(ho)));
                session->start();
                // Both steps get http_step_timeout of their own, inside the limit that
                // run_in_mcp_loop applies to the whole connection.
                co_await session->initialize(opt.http_step_timeout);
                auto infos = co_await session->list_tools(opt.http_step_timeout);
                auto list = to_schemas(infos, true);
                store_connected(id, session, "http", list, annotations_of(infos));
                console_line("[MCP] ✅ " + id + " connected via HTTP (" + std::to_string(list.size()) + " tools)");
                co_return true;
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // Each failed round closes its own session, so a retry starts from a new transport
            // carrying the new token.
            if (session) session->close();
            session.reset();
            // A refused token that the store still took for valid: one refresh, one retry.
            bool refused =
                failure.find("401") != std::string::npos || failure.find("Unauthorized") != std::string::npos;
            if (attempt > 0 || !token || !refused) break;
            auto fresh =
                opt.refresh_token ? opt.refresh_token(id) : refresh_token_now_for(id, json_string(entry, "url"));
            // The same token would only be refused again, so there is no second round for it.
            if (!fresh || *fresh == *token) break;
            console_line("[MCP] 🔄 " + id + ": jeton refusé, rafraîchi — nouvelle tentative");
            token = fresh;
        }
        console_line("[MCP] ❌ Failed to connect " + id + " (HTTP): " + cut(failure, 100));
        (*reasons)[id] = classify_remote(failure, token.has_value(), has_file);
        co_return false;
    }

    // Makes sure one id is connected, with at most one attempt running for it at a time. Failure
    // reasons go into the caller's map, whether this call made the attempt or waited for
    // another's.
    asio::awaitable<bool> connect_one(std::string id, std::shared_ptr<std::map<std::string, std::string>> reasons) {
        // Another caller is connecting this id: its outcome is this one's too.
        if (auto it = connecting.find(id); it != connecting.end()) {
            // Held by its own pointer, since finish() erases the map entry before this waiter
            // resumes.
            auto pending = it->second;
            std::error_code ec;
            if (!pending->finished) co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!pending->finished) co_return false;  // this caller was cancelled
            if (pending->reason) (*reasons)[id] = *pending->reason;
            co_return pending->ok;
        }
        bool ended = false;
        {
            std::lock_guard lock(state_mutex);
            auto it = servers.find(id);
            if (it != servers.end() && it->second.connected) {
                // A record whose session has closed on its own is not a connection any more:
                // `ended` makes the code below remove it before connecting again.
                if (!it->second.session || !it->second.session->closed()) {
                    it->second.last_used = d_now();
                    co_return true;
                }
                ended = true;
            }
        }
        auto pending = std::make_shared<Connecting>(*io);
        // There is no suspension point between the search in `connecting` and this insertion, so
        // on the single loop thread two callers cannot both start an attempt.
        connecting[id] = pending;
        // The outcome is written before the timer is cancelled, since that is what the woken
        // waiters read. Leaving the entry in the map would make later callers take this old
        // outcome for theirs.
        auto finish = [this, id, pending](bool ok, std::optional<std::string> reason) {
            pending->finished = true;
            pending->ok = ok;
            pending->reason = std::move(reason);
            if (auto it = connecting.find(id); it != connecting.end() && it->second == pending) connecting.erase(it);
            pending->done.cancel();
        };
        auto own = std::make_shared<std::map<std::string, std::string>>();
        bool ok = false;
        try {
            // A connector whose process or session ended on its own is connected afresh.
            if (ended) close_one(id);
            auto entry = config_entry(id);
            // An id that is in no configuration fails without a reason; ensure_servers then files
            // it as MCP_FAIL_ERROR in `unreachable`.
            if (!entry) {
                console_line("[MCP] Server '" + id + "' not found in config");
            } else if (json_string(*entry, "type") == "http") {
                ok = co_await connect_remote(id, std::move(*entry), own);
            } else {
                // A type other than "http", or none at all, is launched as a local process.
                ok = co_await connect_local(id, std::move(*entry), own);
            }
        } catch (...) {
            // Waiters must be released on this path as well: their timer does not expire by
            // itself.
            finish(false, std::nullopt);
            throw;
        }
        std::optional<std::string> reason;
        if (auto r = own->find(id); r != own->end()) {
            reason = r->second;
            (*reasons)[id] = r->second;
        }
        finish(ok, reason);
        co_return ok;
    }

    // A call on the loop; the connector's in-flight count covers it from lookup to answer.
    void call_ended(const std::string& owner, const std::shared_ptr<ClientSession>& session) {
        std::lock_guard lock(state_mutex);
        auto s = servers.find(owner);
        // The id may have been closed, or connected again with a new session, while the call ran.
        // The counter then belongs to other calls and must not be lowered.
        if (s == servers.end() || s->second.session != session) return;
        if (s->second.in_flight > 0) --s->second.in_flight;
        s->second.last_used = d_now();
    }

    // Failures found here, such as an unknown tool or an error from the server, come back as
    // ordinary text beginning with "Error", and so as a successful Result. Only a cancellation is
    // thrown on.
    asio::awaitable<std::string> call_tool(std::string name, Json arguments, ServerFilter filter) {
        // The second pass is reached only through the `continue` below, after an expired session
        // was replaced; it looks the owner up again, since the tables may have changed.
        for (int attempt = 0;; ++attempt) {
            std::string owner;
            std::shared_ptr<ClientSession> session;
            {
                // This block has no co_await, so the lock is not held across a suspension; the
                // session pointer copied here is what the call uses afterwards.
                std::lock_guard lock(state_mutex);
                auto it = std::find_if(tools.begin(), tools.end(), [&](const ToolEntry& e) { return e.name == name; });
                const auto* picked = it == tools.end() ? nullptr : owner_of(*it, filter);
                if (!picked) {
                    // Offers up to five names that the same filter allows, so that a restricted
                    // caller is not shown tools of other connectors.
                    std::vector<std::string> first;
                    for (const auto& e : tools) {
                        if (first.size() == 5) break;
                        if (owner_of(e, filter)) first.push_back(e.name);
                    }
                    co_return "Error: Unknown tool '" + name + "'. Available: " + list_notation(first) + "...";
                }
                owner = picked->first;
                auto s = servers.find(owner);
                if (s == servers.end() || !s->second.connected)
                    co_return "Error: Server '" + owner + "' not connected. Connected: " + list_notation(order);
                if (!s->second.session) co_return "Error: Server '" + owner + "' has no active client or session.";
                s->second.last_used = d_now();
                // From here until call_ended the idle check does not close this server, however
                // long the call takes.
                ++s->second.in_flight;
                session = s->second.session;
            }
            // The arguments carry the user's data: the console gets the tool's name only.
            console_line("[MCP] 🔧 Calling " + name);
            std::string error;
            bool expired = false;
            std::optional<std::string> answer;
            try {
                auto result = co_await session->call_tool(name, arguments);
                std::string text;
                // Only the first content item is used: {"type":"text","text":"hi"} gives hi, an
                // item of another type gives its JSON text, and an empty list leaves the text
                // empty.
                if (!result.content.empty()) {
                    const Json& first = result.content.front();
                    if (first.is_object() && json_string(first, "type") == "text" && first.contains("text"))
                        text = json_text_form(first["text"]);
                    else
                        text = json_text_form(first);
                }
                // The prefix is not doubled: "boom" becomes "Error: boom", while "Error 5" stays
                // as it is. An empty success becomes "OK (empty result)", so the caller gets some
                // text.
                if (result.is_error)
                    answer = text.starts_with("Error") ? text : "Error: " + text;
                else
                    answer = text.empty() ? std::string("OK (empty result)") : text;
            } catch (const McpError& e) {
                // A cancelled call is not turned into text: the count is given back and the
                // exception goes on, so that the coroutine ends at once.
                if (e.kind() == McpError::Kind::cancelled) {
                    call_ended(owner, session);
                    throw;
                }
                // Only noted here, because C++ does not allow co_await inside a catch handler; the
                // reconnection happens after it.
                expired = e.kind() == McpError::Kind::session_expired;
                error = e.what();
            } catch (const std::exception& e) {
                error = e.what();
            }
            call_ended(owner, session);
            if (answer) co_return *answer;
            if (expired && attempt == 0) {
                // The server forgot the session: a new one, opened with a fresh initialize,
                // then the call once more (the forgotten session never ran it).
                console_line("[MCP] 🔄 " + owner + ": session oubliée par le serveur, nouvelle session");
                // Another call may already have replaced the expired session. Only the session
                // this call used is closed; otherwise a fresh connection would be thrown away, and
                // connect_one just returns the existing one.
                bool same = false;
                {
                    std::lock_guard lock(state_mutex);
                    auto s = servers.find(owner);
                    same = s != servers.end() && s->second.session == session;
                }
                if (same) close_one(owner);
                auto reasons = std::make_shared<std::map<std::string, std::string>>();
                if (co_await connect_one(owner, reasons)) continue;
            }
            co_return "Error executing " + name + ": " + error;
        }
    }

    asio::awaitable<bool> close_coro(std::string id) { co_return close_one(id); }
    // The idle check's closing, decided again on the loop: a call may have started meanwhile.
    asio::awaitable<bool> close_if_idle_coro(std::string id, std::chrono::seconds rule) {
        {
            // Up to the limit, the checks repeat those of run_idle_check, since time has passed
            // between its decision and this step on the loop.
            std::lock_guard lock(state_mutex);
            auto it = servers.find(id);
            if (it == servers.end() || !it->second.connected || it->second.in_flight > 0 || !it->second.last_used ||
                d_now() - *it->second.last_used <= static_cast<double>(rule.count()))
                co_return false;
        }
        char hours[32];
        // A rule of 1800 seconds is written as "0.5", one of 7200 as "2.0".
        std::snprintf(hours, sizeof hours, "%.1f", static_cast<double>(rule.count()) / 3600.0);
        console_line("[MCP] GC: Closing inactive server '" + id + "' (idle for >" + hours + "h)");
        co_return close_one(id);
    }
    asio::awaitable<bool> close_all_coro() {
        close_all();
        co_return true;
    }

    // ---- idle check -------------------------------------------------------------------
    // The idle check: a daemon thread that wakes every gc_interval until stopped.
    void arm_gc() {
        {
            // Cleared again so that a client started after a stop() gets an idle thread that
            // stays.
            std::lock_guard lock(gc_mutex);
            gc_stop = false;
        }
        gc_thread = start_thread("mcp-gc", [this] {
            std::unique_lock lock(gc_mutex);
            // wait_for returns false when the interval passes without a stop and true once gc_stop
            // is set, so a spurious wake-up starts no check. The first check comes one interval
            // after the start.
            while (!gc_cv.wait_for(lock, opt.gc_interval, [this] { return gc_stop; })) {
                // The lock is released during the check, so disarm_gc can set the flag meanwhile;
                // the loop condition then sees it.
                lock.unlock();
                run_idle_check();
                lock.lock();
            }
        });
    }

    void disarm_gc() {
        {
            // Set under the lock so that the change cannot fall between the thread's test of the
            // flag and its going to sleep, which would lose the notification.
            std::lock_guard lock(gc_mutex);
            gc_stop = true;
        }
        gc_cv.notify_all();
        if (gc_thread.joinable()) gc_thread.join();
    }

    // Picks the due servers under the lock, then has each one closed on the loop after releasing
    // it, because the closing takes the same lock.
    void run_idle_check() {
        std::vector<std::pair<std::string, std::chrono::seconds>> due;
        const double now = d_now();
        {
            std::lock_guard lock(state_mutex);
            for (const auto& id : order) {
                const auto& st = servers.at(id);
                if (!st.connected || !st.last_used || st.in_flight > 0) continue;
                auto rule_it = opt.cleanup_rules.find(id);
                // An id without a rule uses "_default", and 7200 seconds apply when the options
                // hold no such key either.
                if (rule_it == opt.cleanup_rules.end()) rule_it = opt.cleanup_rules.find("_default");
                auto rule = rule_it == opt.cleanup_rules.end() ? std::chrono::seconds(7200) : rule_it->second;
                if (rule.count() <= 0) continue;
                // Strictly more than the rule: with 1800 seconds, a server idle for exactly 1800
                // stays and one idle for 1801 is due.
                if (now - *st.last_used > static_cast<double>(rule.count())) due.emplace_back(id, rule);
            }
        }
        for (const auto& [id, rule] : due) {
            auto closed = run_in_mcp_loop<bool>([this, id = id, rule = rule] { return close_if_idle_coro(id, rule); });
            if (!closed) console_line("[MCP] GC: Error closing " + id + ": " + closed.error().message);
        }
    }
};

// Fills the option callbacks that were left empty with look-ups in the key manager and the
// registry. No loop, thread or connection starts here; that is start()'s work.
MCPClient::MCPClient(MCPClientOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    auto& o = impl_->opt;
    if (!o.provider_key)
        o.provider_key = [](const std::string& name) -> std::optional<std::string> {
            // Finds the provider whose environment variable has this name and returns its key; a
            // name that belongs to no provider gives nothing, and the reference stays unexpanded.
            ApiKeyManager& keys = get_api_key_manager();
            for (const auto& p : keys.get_all_providers())
                if (p.env_var == name) return keys.get_api_key(p.id);
            return std::nullopt;
        };
    if (!o.program_value) o.program_value = [](const std::string& name) { return get_api_key_manager().env(name); };
    // The wider of the two checks: a built-in, library or catalog connector may receive the
    // program values listed for its id.
    if (!o.is_verified_connector)
        o.is_verified_connector = [](const std::string& id) {
            auto record = get_mcp_registry().get_mcp(id);
            return record &&
                   (record->source == "builtin" || record->source == "library" || record->source == "catalog");
        };
    // The narrower check, for built-ins only. It decides whether the child keeps the program's own
    // variables and may receive the encryption key or the MS365 token.
    if (!o.is_verified_builtin)
        o.is_verified_builtin = [](const std::string& id) {
            auto record = get_mcp_registry().get_mcp(id);
            return record && record->builtin && record->source == "builtin";
        };
    impl_->config_path = o.config_file;
    std::error_code ec;
    // Used for the console messages only: a missing configuration is no error, as the file is
    // looked for again when servers are requested.
    bool found =
        fs::exists(impl_->config_path, ec) || (o.fallback_config_file && fs::exists(*o.fallback_config_file, ec));
    if (o.packaged) {
        if (found)
            console_line("[MCP] Config trouvé: " + impl_->config_path.string());
        else {
            console_line("[MCP] ⚠️  Config non trouvé dans " + impl_->config_path.parent_path().string());
            console_line("[MCP] Démarrage sans MCP (agents connectés indisponibles)");
        }
    }
}

MCPClient::~MCPClient() { stop(); }

void MCPClient::initialize() { console_line("[MCP] initialize() called - using lazy loading mode"); }

bool MCPClient::started() const { return impl_->started; }

// Does nothing when already started. start_stop is held throughout, so concurrent callers wait and
// then find the loop running.
Status MCPClient::start() {
    auto& d = *impl_;
    std::lock_guard lock(d.start_stop);
    if (d.started) return {};
    d.io = std::make_shared<asio::io_context>(1);
    d.work.emplace(asio::make_work_guard(*d.io));
    auto loop = d.io;
    auto running = std::make_shared<Event>();
    // The thread captures the loop and the watch by shared pointer and nothing of the client, so
    // it can still run after being detached when the client is gone.
    d.thread = std::thread([loop, running, watch = d.watch, spin = d.opt.answer_spin] {
        set_thread_name("MCP-EventLoop");
        // This handler runs only once the loop is turning, so the event proves more than the
        // creation of the thread would.
        asio::post(*loop, [running] { running->set(); });
        // run_loop returns only when the loop is stopped, which ends the thread. An exception from
        // a handler is logged and the loop entered again, so one failing handler does not end the
        // service.
        for (;;) {
            try {
                run_loop(*loop, *watch, spin);
                break;
            } catch (const std::exception& e) {
                get_logger("mcp")->error(std::string("event loop: ") + e.what());
            }
        }
    });
    if (!running->wait_for(MCP_LOOP_START_TIMEOUT)) {
        // The thread did not report in time. It is detached and not joined, since a join could
        // block; its own pointer keeps the io_context alive until it ends.
        d.work.reset();
        d.io->stop();
        if (d.thread.joinable()) d.thread.detach();
        d.io.reset();
        return fail(ErrorKind::internal, "Failed to start MCP event loop");
    }
    d.started = true;
    d.open_waiters();
    console_line("[MCP] Event loop thread started");
    // Armed after `started` is set, because the idle check works through run_in_mcp_loop, which
    // refuses work before that.
    d.arm_gc();
    console_line("[MCP] GC started (interval: " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.opt.gc_interval).count()) + "s)");
    return {};
}

// Order matters: end the idle thread, release the blocked callers, close the sessions on the loop
// while it still runs, and only then stop the loop and join its thread.
void MCPClient::stop() {
    auto& d = *impl_;
    std::unique_lock lock(d.start_stop);
    if (!d.started) return;
    // Released here because the idle check and the closing work both take start_stop in
    // run_in_mcp_loop; joining the idle thread while holding it could deadlock.
    lock.unlock();
    d.disarm_gc();
    console_line("[MCP] GC stopped");
    // Calls in flight end now with their time-out text, before their sessions close.
    d.end_waiters();
    // Closing runs on the loop; stop() may be called from the loop's own callers only.
    auto r = d.run_in_mcp_loop<bool>([&d] { return d.close_all_coro(); }, d.opt.stop_timeout, false);
    // `started` is still true and the closing work is not registered as a waiter, so it gets
    // through although end_waiters has run. When it fails or times out, the shutdown goes on all
    // the same.
    if (!r) {
        if (r.error().kind == ErrorKind::timeout)
            console_line("[MCP] Timeout during MCP shutdown, forcing close");
        else
            console_line("[MCP] Error during stop: " + r.error().message);
    }
    lock.lock();
    d.work.reset();
    d.io->stop();
    d.started = false;
    if (d.thread.joinable()) {
        // Bounded join: a thread still stuck after MCP_JOIN_TIMEOUT is left to end with the process.
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        // std::thread has no join with a time limit, so a helper thread joins and then signals.
        // The promise is shared because the helper may outlive this function when it is detached.
        std::thread joiner([t = std::move(d.thread), done]() mutable {
            t.join();
            done->set_value();
        });
        if (f.wait_for(MCP_JOIN_TIMEOUT) == std::future_status::ready)
            joiner.join();
        else
            joiner.detach();
    }
    {
        // Empties the tables here as well, for the case where the closing on the loop did not
        // finish in time.
        std::lock_guard slock(d.state_mutex);
        d.servers.clear();
        d.order.clear();
        d.tools.clear();
    }
    d.io.reset();
    console_line("[MCP] Event loop thread stopped");
}

// Connects the ids one after another and reports which failed and why. A failing id does not end
// the run; the result is an error only when the loop cannot start or the first reading of the
// configuration fails.
Result<EnsureServersResult> MCPClient::ensure_servers(const std::vector<std::string>& server_names,
                                                      const StopCheck& should_stop) {
    auto& d = *impl_;
    EnsureServersResult out;
    if (!d.started)
        if (auto st = start(); !st) return tl::unexpected(st.error());
    if (auto st = d.ensure_config(); !st) return tl::unexpected(st.error());
    auto reasons = std::make_shared<std::map<std::string, std::string>>();
    // Time-outs are known on this thread while the cancelled work may still write `reasons`
    // in the loop: they are kept apart and win once the loop is done.
    std::map<std::string, std::string> timed_out;
    {
        std::lock_guard lock(d.reasons_mutex);
        d.last_reasons.clear();
    }
    // Ids given up because the caller stopped: failed for this call, unreachable for nobody.
    std::vector<std::string> given_up;
    for (const auto& id : server_names) {
        // Once one id was given up, the remaining ones are listed as failed without being tried.
        if (!given_up.empty() || (should_stop && should_stop())) {
            given_up.push_back(id);
            out.failed.push_back(id);
            continue;
        }
        {
            // A live connection is recognised on the caller's thread without a trip through the
            // loop; refreshing last_used puts off its idle closing.
            std::lock_guard lock(d.state_mutex);
            auto it = d.servers.find(id);
            if (it != d.servers.end() && it->second.connected &&
                (!it->second.session || !it->second.session->closed())) {
                it->second.last_used = d.d_now();
                continue;
            }
        }
        auto connected =
            d.run_in_mcp_loop<bool>([&d, id, reasons] { return d.connect_one(id, reasons); }, {}, true, should_stop);
        if (!connected && connected.error().kind == ErrorKind::cancelled) {
            console_line("[MCP] Connection to " + id + " given up: the run stopped");
            // The cancelled work ends its half-made session and its process.
            (void)d.run_in_mcp_loop<bool>([&d, id] { return d.close_coro(id); });
            given_up.push_back(id);
            out.failed.push_back(id);
        } else if (!connected) {
            console_line("[MCP] Error connecting " + id + ": " + connected.error().message);
            if (connected.error().kind == ErrorKind::timeout) {
                auto entry = d.config_entry(id);
                // A remote server that ran out of time is reported as a time-out; a local process
                // that did not get ready counts as a general failure.
                timed_out[id] = entry && json_string(*entry, "type") == "http" ? MCP_FAIL_TIMEOUT : MCP_FAIL_ERROR;
                // The cancelled work closes its half-made session; make sure nothing stays.
                (void)d.run_in_mcp_loop<bool>([&d, id] { return d.close_coro(id); });
            }
            out.failed.push_back(id);
        } else if (!*connected) {
            out.failed.push_back(id);
        }
    }
    // Reasons are written by the loop; read them there so nothing is written concurrently.
    (void)d.run_in_mcp_loop<bool>([]() -> asio::awaitable<bool> { co_return true; });
    // Copied after the empty piece of work above has passed through the loop. Reasons of time-outs
    // are then laid over the copy, and ids given up lose theirs.
    out.reasons = *reasons;
    for (auto& [id, reason] : timed_out) out.reasons[id] = std::move(reason);
    for (const auto& id : given_up) out.reasons.erase(id);
    out.all_connected = out.failed.empty();
    {
        std::lock_guard lock(d.reasons_mutex);
        d.last_reasons = out.reasons;
        // An id given up keeps the `unreachable` state it had before, one that connected is taken
        // off, and one that failed is added or gets its new reason.
        for (const auto& id : server_names) {
            if (std::find(given_up.begin(), given_up.end(), id) != given_up.end()) continue;
            if (std::find(out.failed.begin(), out.failed.end(), id) == out.failed.end()) {
                d.unreachable.erase(id);
                continue;
            }
            auto r = out.reasons.find(id);
            d.unreachable[id] = r == out.reasons.end() ? std::string(MCP_FAIL_ERROR) : r->second;
        }
    }
    return out;
}

// Failures remembered per connector across calls, in contrast to last_failure_reasons, which
// covers the latest ensure_servers only.
std::map<std::string, std::string> MCPClient::unreachable_servers() const {
    std::lock_guard lock(impl_->reasons_mutex);
    return impl_->unreachable;
}

std::map<std::string, std::string> MCPClient::last_failure_reasons() const {
    std::lock_guard lock(impl_->reasons_mutex);
    return impl_->last_reasons;
}

namespace {

// A final '*' makes a prefix match: "browser_*" blocks "browser_click", and "*" alone blocks every
// name. Elsewhere the star is an ordinary character.
bool blocked_by(const std::string& name, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
        if (!p.empty() && p.back() == '*') {
            if (name.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
        } else if (name == p) {
            return true;
        }
    }
    return false;
}

}  // namespace

// An empty filter_servers means all connectors here, unlike a ServerFilter, where an empty list
// allows none.
std::vector<ToolSchema> MCPClient::get_available_tools(const std::vector<std::string>& filter_servers,
                                                       const std::vector<std::string>& blocked_tools,
                                                       const std::vector<std::string>& allowed_tools) const {
    std::vector<ToolSchema> out;
    std::lock_guard lock(impl_->state_mutex);
    for (const auto& e : impl_->tools) {
        const ToolSchema* schema = nullptr;
        // Walks from the newest owner, as owner_of does, so the schema shown is that of the
        // connector that would run the tool under the same restriction.
        for (auto it = e.owners.rbegin(); it != e.owners.rend() && !schema; ++it)
            if (filter_servers.empty() ||
                std::find(filter_servers.begin(), filter_servers.end(), it->first) != filter_servers.end())
                schema = &it->second;
        if (!schema) continue;
        // A non-empty list of allowed tools decides alone; the blocked patterns are consulted only
        // when it is empty.
        if (!allowed_tools.empty()) {
            if (std::find(allowed_tools.begin(), allowed_tools.end(), e.name) == allowed_tools.end()) continue;
        } else if (blocked_by(e.name, blocked_tools)) {
            continue;
        }
        out.push_back(*schema);
    }
    return out;
}

std::string MCPClient::get_tools_description(const std::vector<std::string>& filter_servers,
                                             const std::vector<std::string>& blocked_tools,
                                             const std::vector<std::string>& allowed_tools) const {
    std::vector<std::string> groups;
    for (const auto& t : get_available_tools(filter_servers, blocked_tools, allowed_tools)) {
        // The fixed texts come first: a tool with one is not described from its schema, and a null
        // text skips it altogether.
        if (const FixedText* fixed = find_fixed(t.name)) {
            if (fixed->text) groups.push_back("- " + t.name + ": " + fixed->text);
            continue;
        }
        std::string description = t.description.empty() ? "No description" : t.description;
        const Json& params = t.parameters;
        // Stays null for a missing, malformed or empty "properties", which leads to the one-line
        // form below.
        const Json* props = nullptr;
        if (params.is_object())
            if (auto p = params.find("properties"); p != params.end() && p->is_object() && !p->empty()) props = &*p;
        if (props) {
            std::vector<std::string> required;
            if (auto r = params.find("required"); r != params.end() && r->is_array())
                for (const auto& x : *r)
                    if (x.is_string()) required.push_back(x.get<std::string>());
            std::string text = "- " + t.name + ": " + description + "\n  Params:";
            for (auto it = props->begin(); it != props->end(); ++it) {
                const Json& prop = it.value();
                std::string line = "    " + it.key() + ": ";
                // A list of allowed values takes the place of type and description: a required
                // `unit` with C and F is written "unit: C | F (requis)".
                auto en = prop.is_object() ? prop.find("enum") : prop.end();
                if (prop.is_object() && en != prop.end() && en->is_array()) {
                    std::string values;
                    for (std::size_t i = 0; i < en->size(); ++i) {
                        if (i) values += " | ";
                        values += json_text_form((*en)[i]);
                    }
                    line += values;
                } else {
                    std::string type =
                        prop.is_object() && prop.contains("type") ? json_text_form(prop["type"]) : std::string("any");
                    std::string pdesc = prop.is_object() ? json_string(prop, "description") : "";
                    line += type;
                    // Descriptions longer than 80 characters are left out whole, not shortened,
                    // and the parameter keeps its type only.
                    if (!pdesc.empty() && utf8_length(pdesc) <= 80) line += " — " + pdesc;
                }
                if (std::find(required.begin(), required.end(), it.key()) != required.end()) line += " (requis)";
                text += "\n" + line;
            }
            groups.push_back(std::move(text));
        } else {
            // Keeps the first sentence without its full stop: "Reads a file. Returns text."
            // becomes "Reads a file". What is still longer than 100 is then cut and marked with
            // "...".
            if (auto dot = description.find(". "); dot != std::string::npos) description.resize(dot);
            if (utf8_length(description) > 100) description = utf8_truncate(description, 100) + "...";
            groups.push_back("- " + t.name + ": " + description);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) out += "\n";
        out += groups[i];
    }
    return out;
}

// Answers with the owner that call_tool would pick under the same filter; nothing when the name is
// unknown or none of its owners is allowed.
std::optional<std::string> MCPClient::get_tool_server(const std::string& tool_name, const ServerFilter& servers) const {
    std::lock_guard lock(impl_->state_mutex);
    for (const auto& e : impl_->tools)
        if (e.name == tool_name) {
            const auto* owner = owner_of(e, servers);
            if (!owner) return std::nullopt;
            return owner->first;
        }
    return std::nullopt;
}

// The hints are read from the server that would run the tool, as another owner of the same name
// may describe it differently. Null stands for an unknown tool, no allowed owner or no hints.
Json MCPClient::get_tool_annotations(const std::string& tool_name, const ServerFilter& servers) const {
    std::lock_guard lock(impl_->state_mutex);
    for (const auto& e : impl_->tools)
        if (e.name == tool_name) {
            const auto* owner = owner_of(e, servers);
            if (!owner) return nullptr;
            auto server = impl_->servers.find(owner->first);
            if (server == impl_->servers.end()) return nullptr;
            auto it = server->second.annotations.find(tool_name);
            return it == server->second.annotations.end() ? Json(nullptr) : it->second;
        }
    return nullptr;
}

// An error Result means the call got no answer: not started, timed out, cancelled by should_stop
// or ended by an exception. What the tool or its server reports as an error arrives as text in a
// successful Result.
Result<std::string> MCPClient::execute_tool(const std::string& tool_name, const Json& arguments,
                                            std::optional<std::chrono::milliseconds> timeout,
                                            const ServerFilter& servers, const StopCheck& should_stop) {
    auto& d = *impl_;
    return d.run_in_mcp_loop<std::string>(
        [&d, tool_name, arguments, servers] { return d.call_tool(tool_name, arguments, servers); }, timeout, true,
        should_stop);
}

std::vector<std::string> MCPClient::connected_servers() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->order;
}

void MCPClient::run_idle_check() { impl_->run_idle_check(); }

// False covers both a server that was not connected and a loop that is stopped or did not answer
// in time.
bool MCPClient::close_server(const std::string& server_id) {
    auto& d = *impl_;
    auto r = d.run_in_mcp_loop<bool>([&d, server_id] { return d.close_coro(server_id); });
    return r && *r;
}

// ---------------------------------------------------------------- process-wide

namespace {
std::mutex g_client_mutex;
std::shared_ptr<MCPClient> g_client;
}  // namespace

// Made on first use, under the lock, so concurrent first callers share one client. A failed start
// is only logged and the client is kept; ensure_servers tries the start again.
std::shared_ptr<MCPClient> get_mcp_client() {
    std::lock_guard lock(g_client_mutex);
    if (g_client) return g_client;
    MCPClientOptions o;
    o.config_file = default_mcp_registry_options().mcp_json_file;
    o.packaged = is_packaged();
    // The project's own configuration file serves only when the program is not packaged.
    if (!is_packaged()) o.fallback_config_file = project_root() / "mcp-configs" / ("linux.orbelo-mcp.json");
    auto client = std::make_shared<MCPClient>(std::move(o));
    if (auto st = client->start(); !st) get_logger("mcp")->error(st.error().message);
    client->initialize();
    g_client = client;
    return g_client;
}

void close_mcp() {
    std::shared_ptr<MCPClient> client;
    {
        std::lock_guard lock(g_client_mutex);
        // Taken out under the lock and stopped after it is released, so the shutdown does not hold
        // up other users of the lock. A later get_mcp_client creates a new client.
        client = std::move(g_client);
    }
    if (client) client->stop();
}

// Tests for the client without creating it, which get_mcp_client would do.
bool mcp_client_exists() {
    std::lock_guard lock(g_client_mutex);
    return g_client != nullptr;
}

}  // namespace orbelo
