#pragma once
// The main process's supervisor of the capsule child: started on the first message, fed one
// JSON line per message through a bounded queue and its `capsule_writer` thread, replaced
// after a crash (one start attempt per cool-down), ended at exit. Also keeps the follow-up
// memory of the last exchanges and builds the prompt block from it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "core/session/shell.hpp"
#include "platform/system.hpp"

namespace orbelo {

inline constexpr std::size_t CAPSULE_QUEUE_MAX = 256;
inline constexpr double CAPSULE_RESPAWN_COOLDOWN_S = 5.0;
inline constexpr double CAPSULE_RMS_MIN_INTERVAL_S = 0.05;
inline constexpr std::size_t FOLLOWUP_MAX_EXCHANGES = 3;
inline constexpr double FOLLOWUP_TTL_BY_POSITION_S[FOLLOWUP_MAX_EXCHANGES] = {1800, 1200, 600};
struct FollowupCaps {
    std::size_t request;
    std::size_t response;
};
inline constexpr FollowupCaps FOLLOWUP_POSITION_CAPS[FOLLOWUP_MAX_EXCHANGES] = {{300, 1000}, {200, 500}, {200, 500}};
inline constexpr std::size_t MAX_USER_REQUEST_CHARS = 300;
inline constexpr std::size_t MAX_AGENT_RESPONSE_CHARS = 1000;

// The wire form of one message: compact UTF-8 JSON (non-ASCII as is) and a line feed.
std::string capsule_wire_line(const Json& message);

// One message record per client operation, keys in the channel's order.
namespace capsule_message {
Json recording(const std::string& label);
Json processing(const std::string& label);
Json tool(const std::string& type, const std::string& label, const std::optional<std::string>& kind);
Json done(const std::string& label);
Json error(const std::string& label);
Json stopped(const std::string& label);
Json reconnecting(const std::vector<std::string>& sequence, double hold_s);
Json last_exchange(const std::string& agent_name, const std::string& agent_response);
Json response(const std::string& title, const std::string& raw_text);
Json audio_level(double rms);
Json close();
}  // namespace capsule_message

// First in, first out, bounded: a push past the capacity drops the oldest entry. Many
// producers, one consumer. stop() ends the consumer once what is queued has been taken.
class CapsuleQueue {
public:
    explicit CapsuleQueue(std::size_t capacity = CAPSULE_QUEUE_MAX) : capacity_(capacity) {}
    // Never blocks. False once stopped.
    bool push(Json message);
    // Waits for the next entry; nothing once stopped and empty.
    std::optional<Json> pop();
    void stop();
    // Stops and drops what is queued.
    void discard();
    std::size_t size() const;
    std::size_t dropped() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Json> items_;
    std::size_t dropped_ = 0;
    bool stopped_ = false;
};

struct FollowupExchange {
    std::string user_request;
    std::string agent_response;
    std::string agent_name;
    double timestamp = 0;  // monotonic seconds
};

// Valid exchanges of a memory kept oldest first, newest first: the walk stops at the first
// exchange older than its position's lifetime.
std::vector<FollowupExchange> recent_exchanges(const std::deque<FollowupExchange>& memory, double now);
// The <previous_exchanges> block for exchanges given newest first (empty when none), with its
// two trailing line feeds.
std::string previous_exchanges_block(const std::vector<FollowupExchange>& newest_first);

// The capsule child's environment: the usual child variables (no secrets of this process)
// plus what the capsule window reads.
Environment capsule_child_environment();

// Exit code of a capsule child that cannot open any window: its messages would be lost, so
// the client stops sending and notices go to the system notification.
inline constexpr int CAPSULE_EXIT_NO_WINDOW = 3;
// The child's side: says why on standard error and gives CAPSULE_EXIT_NO_WINDOW.
int capsule_exit_without_window(const std::string& reason);
// Why a capsule child with this environment cannot open a window, or empty: no display is
// named for the Qt or the fallback window.
std::string capsule_no_window_reason(const Environment& env, platform::System system = platform::current_system());

// A child says "ready" on its standard output once its window is on screen; until then a
// message counts as delivered only when that comes within this bound (the first notices of
// a child that never shows a window go to the system notification instead).
inline constexpr std::chrono::milliseconds CAPSULE_WINDOW_TIMEOUT{3000};
inline constexpr const char* CAPSULE_READY_LINE = "ready";

struct CapsuleClientOptions {
    // The child's command line; empty: this executable with "--capsule-process".
    std::vector<std::string> command;
    // Empty: capsule_child_environment().
    std::optional<Environment> env;
    // Monotonic seconds; empty: the steady clock.
    std::function<double()> clock;
    double respawn_cooldown_s = CAPSULE_RESPAWN_COOLDOWN_S;
    double rms_min_interval_s = CAPSULE_RMS_MIN_INTERVAL_S;
    std::size_t queue_max = CAPSULE_QUEUE_MAX;
    // The child-process registry; empty: register_child_pid / unregister_child_pid.
    std::function<Status(pid_t)> register_pid;
    std::function<void(pid_t)> unregister_pid;
    // Checked before the first start: a reason means no child is started and every message
    // is refused. Empty: capsule_no_window_reason on the child's environment when `command`
    // is the real capsule, nothing for another command.
    std::function<std::string()> no_window_reason;
    // Whether the child says "ready" once its window shows; empty: only the real capsule.
    std::optional<bool> await_window;
    std::chrono::milliseconds window_timeout = CAPSULE_WINDOW_TIMEOUT;
};

class CapsuleClient final : public Capsule {
public:
    explicit CapsuleClient(CapsuleClientOptions options = {});
    ~CapsuleClient() override;
    CapsuleClient(const CapsuleClient&) = delete;
    CapsuleClient& operator=(const CapsuleClient&) = delete;

    bool is_alive() override;
    // Queues a message, starting the child when none runs; false when none may be started.
    bool send(Json message);
    bool show_recording(const std::string& label = "") override;
    bool show_processing(const std::string& label = "") override;
    bool show_tool(const std::string& label, const std::optional<std::string>& kind = {}) override;
    bool show_tool_done(const std::string& label, const std::optional<std::string>& kind = {}) override;
    bool show_done(const std::string& label = "Collé") override;
    bool show_error(const std::string& label = "Erreur") override;
    bool show_stopped(const std::string& label = "Arrêté") override;
    bool show_reconnecting(const std::vector<std::string>& sequence = {"Micro", "Reconnecte", "Recommencer"},
                           double hold_s = 1.2) override;
    bool show_response(const std::string& title, const std::string& raw_text) override;
    void push_rms(double rms) override;
    void set_last_output(const std::string& text, const std::string& agent_name = "") override;
    void set_last_exchange(const std::string& user_request, const std::string& agent_response,
                           const std::string& agent_name = "") override;
    std::vector<FollowupExchange> get_recent_exchanges();
    std::string consume_last_exchange_block(const std::string& output_mode, bool accepts_followup = false) override;
    void shutdown(double timeout_s = 1.0) override;

    // The running child's process id, if any (diagnostics and tests).
    std::optional<pid_t> child_pid();
    // Why messages are refused for good (no window can be opened), or empty.
    std::string no_window();

private:
    struct Channel;
    std::shared_ptr<Channel> ensure_child_locked();
    std::shared_ptr<Channel> start_child_locked();
    void retire_locked();
    bool alive_locked() const;
    // Until the child's window shows, at most the window time-out (once per child).
    bool wait_for_window(const std::shared_ptr<Channel>& channel);
    double now() const;
    Status register_pid(pid_t pid);
    void unregister_pid(pid_t pid);

    CapsuleClientOptions options_;
    std::mutex start_mutex_;  // guards channel_ and last_attempt_
    std::shared_ptr<Channel> channel_;
    std::optional<double> last_attempt_;
    std::string no_window_;  // set once: then nothing is started or sent
    bool window_checked_ = false;
    std::atomic<double> last_rms_{-1e18};
    std::mutex memory_mutex_;
    std::deque<FollowupExchange> memory_;  // oldest first
};

}  // namespace orbelo
