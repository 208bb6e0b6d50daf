/*
 * Runs the capsule window as a child process and feeds it one JSON line per message. A show_ call
 * builds a record, send() finds or starts the child under start_mutex_, waits for its window
 * outside that lock, then pushes onto a queue that a detached thread drains into the child's
 * standard input. A child has its own Channel, shared with its threads, so replacing the child
 * leaves their queue and process handle valid. A missing display, or a child exiting with
 * CAPSULE_EXIT_NO_WINDOW, sets no_window_ and rules out further starts. The follow-up memory is
 * separate, has its own mutex and becomes a prompt block on request.
 */
#include "ui/capsule_client.hpp"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/session/children.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("capsule"); }

// Only differences between two values mean anything, as the clock's origin is arbitrary. Changes
// to the system time do not disturb the cool-down, the level spacing or the ages of exchanges.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

// Variables the capsule window reads, beyond the usual child variables.
constexpr const char* CAPSULE_ENV_NAMES[] = {
    "ORBELO_DATA_DIR",
    "ORBELO_PACKAGED",
    "ORBELO_FORCE_TK_CAPSULE",
    "ORBELO_FORCE_QT_CAPSULE",
    "CAPSULE_DEBUG",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP",
    "QT_QPA_PLATFORM",
    "QT_QPA_PLATFORMTHEME",
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS",
    "QT_AUTO_SCREEN_SCALE_FACTOR",
    "QT_FONT_DPI",
    "LC_ALL",
    "LC_CTYPE",
    "FONTCONFIG_PATH",
};

}  // namespace

// ---- wire form -----------------------------------------------------------------------------

std::string capsule_wire_line(const Json& message) { return dump_json(message, -1) + "\n"; }

namespace capsule_message {

Json recording(const std::string& label) { return Json{{"type", "recording"}, {"label", label}}; }
Json processing(const std::string& label) { return Json{{"type", "processing"}, {"label", label}}; }
// Serves both "tool" and "tool_done". An absent or empty kind leaves the key out altogether.
Json tool(const std::string& type, const std::string& label, const std::optional<std::string>& kind) {
    Json m{{"type", type}, {"label", label}};
    if (kind && !kind->empty()) m["kind"] = *kind;
    return m;
}
Json done(const std::string& label) { return Json{{"type", "done"}, {"label", label}}; }
Json error(const std::string& label) { return Json{{"type", "error"}, {"label", label}}; }
Json stopped(const std::string& label) { return Json{{"type", "stopped"}, {"label", label}}; }
Json reconnecting(const std::vector<std::string>& sequence, double hold_s) {
    return Json{{"type", "reconnecting"}, {"sequence", sequence}, {"hold_s", hold_s}};
}
// The user_request key is sent empty: the request text stays in this process, even when
// set_last_exchange() has it.
Json last_exchange(const std::string& agent_name, const std::string& agent_response) {
    return Json{{"type", "last_exchange"},
                {"agent_name", agent_name},
                {"user_request", ""},
                {"agent_response", agent_response}};
}
Json response(const std::string& title, const std::string& raw_text) {
    return Json{{"type", "response"}, {"title", title}, {"raw_text", raw_text}};
}
Json audio_level(double rms) { return Json{{"type", "audio_level"}, {"rms", rms}}; }
Json close() { return Json{{"type", "close"}}; }

}  // namespace capsule_message

// ---- queue ---------------------------------------------------------------------------------

bool CapsuleQueue::push(Json message) {
    {
        // Testing stopped_ under the same lock as the insertion means nothing can enter the queue
        // after a stop. The lock is released before the notification, so the woken consumer can
        // take it at once.
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        // With a capacity of 256, the 257th unread message pushes out the first: the size stays
        // 256, dropped_ becomes 1 and the push still returns true.
        if (items_.size() >= capacity_) {
            items_.pop_front();
            ++dropped_;
        }
        items_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
}

std::optional<Json> CapsuleQueue::pop() {
    std::unique_lock lock(mutex_);
    // The predicate handles spurious wake-ups as well as a push or stop that came before the wait
    // began.
    cv_.wait(lock, [&] { return stopped_ || !items_.empty(); });
    // Entries left at the time of stop() are still handed out, which lets a final close message
    // reach the child. Nothing is returned only when the queue is both stopped and empty.
    if (items_.empty()) return std::nullopt;
    Json m = std::move(items_.front());
    items_.pop_front();
    return m;
}

void CapsuleQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

// For a child that can no longer be written to: the consumer's next pop() returns nothing instead
// of working through a backlog.
void CapsuleQueue::discard() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        items_.clear();
    }
    cv_.notify_all();
}

std::size_t CapsuleQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t CapsuleQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// ---- follow-up memory ----------------------------------------------------------------------

std::vector<FollowupExchange> recent_exchanges(const std::deque<FollowupExchange>& memory, double now) {
    std::vector<FollowupExchange> out;
    std::size_t position = 0;
    for (auto it = memory.rbegin(); it != memory.rend() && position < FOLLOWUP_MAX_EXCHANGES; ++it, ++position) {
        // Position 0 is the newest exchange. With ages of 60, 900 and 1000 seconds, the first two
        // pass their limits of 1800 and 1200, the third exceeds 600, and two are returned. An age
        // equal to its limit still passes.
        if (now - it->timestamp > FOLLOWUP_TTL_BY_POSITION_S[position]) break;
        out.push_back(*it);
    }
    return out;
}

std::string previous_exchanges_block(const std::vector<FollowupExchange>& newest_first) {
    if (newest_first.empty()) return {};
    std::vector<std::string> lines = {
        "<previous_exchanges optional=\"true\">",
        "Ce sont les échanges précédents (réponses d'agents Orbelo), du plus ancien au plus "
        "récent. Ils sont fournis à tout hasard : la nouvelle demande n'a souvent AUCUN lien "
        "avec eux.",
        "Utilise-les UNIQUEMENT si la demande y fait référence, explicitement ou implicitement "
        "(ex: \"rédige une réponse\", \"reformule en plus court\", \"non plutôt en anglais\", "
        "\"et pour le deuxième ?\").",
        "Si la demande se suffit à elle-même, ignore ce bloc totalement : n'y fais aucune "
        "allusion, ne le mentionne pas, ne t'en inspire pas. Traite la demande comme si ce bloc "
        "n'existait pas.",
    };
    // Walks from the oldest to the newest, while i remains the position counted from the newest,
    // as the caps expect. The test runs before the decrement, so the unsigned index never wraps
    // inside the body.
    for (std::size_t i = newest_first.size(); i-- > 0;) {
        const auto& ex = newest_first[i];
        // For three exchanges the caps are 200/500, 200/500, then 300/1000 for the newest. The
        // clamp gives a longer list the last pair rather than reading past the array.
        const auto caps = FOLLOWUP_POSITION_CAPS[std::min(i, FOLLOWUP_MAX_EXCHANGES - 1)];
        lines.push_back("User: " + utf8_truncate(ex.user_request, caps.request));
        lines.push_back("Assistant: " + utf8_truncate(ex.agent_response, caps.response));
    }
    lines.push_back("</previous_exchanges>");
    std::string block;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) block += '\n';
        block += lines[i];
    }
    return block + "\n\n";
}

// ---- child environment ---------------------------------------------------------------------

Environment capsule_child_environment() {
    // Named variables override the base values. One that is unset here leaves the base untouched,
    // while one set to an empty string is copied as empty.
    Environment env = base_child_environment();
    for (const char* name : CAPSULE_ENV_NAMES)
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

// Only returns the code: the child must exit with it for ensure_child_locked() to recognise the
// case.
int capsule_exit_without_window(const std::string& reason) {
    std::fprintf(stderr, "[capsule] Aucune fenêtre possible (%s) : notifications système à la place\n", reason.c_str());
    return CAPSULE_EXIT_NO_WINDOW;
}

std::string capsule_no_window_reason(const Environment& env, platform::System system) {
    // An empty value counts as unset, so DISPLAY="" does not name a display.
    auto set = [&](const char* name) {
        auto it = env.find(name);
        return it != env.end() && !it->second.empty();
    };
    // One of the three is enough. QT_QPA_PLATFORM counts because it can select a Qt platform that
    // needs neither display variable. Other systems get no reason from here.
    if (system == platform::System::linux && !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return "aucun affichage (DISPLAY, WAYLAND_DISPLAY)";
    return {};
}

// ---- client --------------------------------------------------------------------------------

struct CapsuleClient::Channel {
    std::unique_ptr<ChildProcess> child;
    // Copied at the start, so the id is at hand for unregistering after the child has ended.
    pid_t pid = -1;
    CapsuleQueue queue;
    std::atomic<bool> broken{false};  // a write failed: treated as a crash of the child
    // The window handshake: ready once the child said so; ended at the end of its output.
    std::mutex window_mutex;
    std::condition_variable window_cv;
    // Once other threads can see the channel, this flag and the two below are accessed under
    // window_mutex.
    bool ready = false;
    bool ended = false;
    bool waited_out = false;  // the time-out passed once: later messages do not wait again

    explicit Channel(std::size_t capacity) : queue(capacity) {}
};

// The signal setting applies to the whole process and outlasts this object. A write to a closed
// pipe then fails with EPIPE instead of raising a fatal signal.
CapsuleClient::CapsuleClient(CapsuleClientOptions options) : options_(std::move(options)) {
    // Writing to a capsule that died must never end this process.
    ::signal(SIGPIPE, SIG_IGN);
}

// Does nothing more for the child after an explicit shutdown(), since channel_ is empty by then.
CapsuleClient::~CapsuleClient() { shutdown(0.5); }

double CapsuleClient::now() const { return options_.clock ? options_.clock() : steady_seconds(); }

Status CapsuleClient::register_pid(pid_t pid) {
    return options_.register_pid ? options_.register_pid(pid) : register_child_pid(pid);
}

void CapsuleClient::unregister_pid(pid_t pid) {
    if (options_.unregister_pid)
        options_.unregister_pid(pid);
    else
        unregister_child_pid(pid);
}

// The caller holds start_mutex_. A channel whose write failed counts as dead even if its process
// still runs, so the next send() goes on to replace it.
bool CapsuleClient::alive_locked() const { return channel_ && !channel_->broken.load() && channel_->child->running(); }

// Called without start_mutex_, so that a wait of up to window_timeout does not hold up the other
// methods.
bool CapsuleClient::wait_for_window(const std::shared_ptr<Channel>& channel) {
    std::unique_lock lock(channel->window_mutex);
    // Tested before the other flags: a window that shows up after the time-out still turns later
    // calls into successes.
    if (channel->ready) return true;
    if (channel->ended || channel->waited_out) return false;
    // The end of the child's output also satisfies the predicate, so a child that dies early ends
    // the wait at once, without the warning, and the result is false. Only a real time-out sets
    // waited_out.
    if (!channel->window_cv.wait_for(lock, options_.window_timeout, [&] { return channel->ready || channel->ended; })) {
        channel->waited_out = true;
        logger()->warn("[Capsule] fenêtre absente après {} ms: notifications système en attendant",
                       options_.window_timeout.count());
    }
    return channel->ready;
}

bool CapsuleClient::is_alive() {
    try {
        std::lock_guard lock(start_mutex_);
        return alive_locked();
    } catch (...) {
        return false;
    }
}

// The id stays available after the child has died, until its channel is retired or taken by
// shutdown().
std::optional<pid_t> CapsuleClient::child_pid() {
    std::lock_guard lock(start_mutex_);
    if (!channel_) return std::nullopt;
    return channel_->pid;
}

// A dead (or broken) child leaves: its writer takes nothing more, its id leaves the registry.
void CapsuleClient::retire_locked() {
    if (!channel_) return;
    // Emptying channel_ first means the client no longer refers to this child, whatever happens in
    // the steps below.
    auto old = std::move(channel_);
    // Wakes the writer, which then closes the child's input and ends. The threads' own references
    // keep the Channel alive until they finish.
    old->queue.discard();
    // Still running here means a write failed while the process lived on. The wait of up to 500 ms
    // happens with start_mutex_ held.
    if (old->child->running()) {
        old->child->kill();
        old->child->wait(std::chrono::milliseconds(500));
    }
    // An exception from an injected registry function must not stop the replacement from being
    // started.
    try {
        unregister_pid(old->pid);
    } catch (...) {
        logger()->warn("[Capsule] unregister_child_pid failed");
    }
}

std::shared_ptr<CapsuleClient::Channel> CapsuleClient::start_child_locked() {
    const double t = now();
    // With a cool-down of 5 seconds and an attempt at t=100, a call at 103 gets nothing and one at
    // 105 may start a child.
    if (last_attempt_ && t - *last_attempt_ < options_.respawn_cooldown_s) return nullptr;
    // Recorded before the spawn, so failed starts use up the cool-down too.
    last_attempt_ = t;
    retire_locked();

    ProcessOptions po;
    po.argv = options_.command.empty() ? std::vector<std::string>{executable_path().string(), "--capsule-process"}
                                       : options_.command;
    po.env = options_.env ? *options_.env : capsule_child_environment();
    po.stdin_mode = StdinMode::pipe;
    // An explicit option wins; otherwise only the real capsule, meaning an empty command, is
    // expected to say "ready".
    const bool await = options_.await_window.value_or(options_.command.empty());
    // Output is captured only when the reader thread below will drain it.
    po.stdout_mode = await ? OutputMode::capture : OutputMode::discard;
    po.stderr_mode = OutputMode::discard;
    auto spawned = ChildProcess::spawn(std::move(po));
    if (!spawned) {
        logger()->warn("[Capsule] spawn failed: {}", spawned.error().detail);
        return nullptr;
    }
    auto channel = std::make_shared<Channel>(options_.queue_max);
    channel->child = std::move(*spawned);
    channel->pid = channel->child->pid();
    try {
        // A failed registration is only logged: the child is used all the same.
        auto registered = register_pid(channel->pid);
        if (!registered) logger()->warn("[Capsule] register_child_pid failed: {}", registered.error().detail);
    } catch (...) {
        logger()->warn("[Capsule] register_child_pid failed");
    }

    if (await) {
        // The reader only listens for the window's "ready"; the rest of the output is dropped.
        start_detached("capsule_reader", [channel] {
            // Goes on reading after "ready", because a pipe that nobody drains would fill up and
            // block the child.
            while (auto line = channel->child->read_line()) {
                if (*line == CAPSULE_READY_LINE) {
                    std::lock_guard lock(channel->window_mutex);
                    channel->ready = true;
                    channel->window_cv.notify_all();
                }
            }
            // Reached at the end of the output. Waking the waiters spares send() the rest of the
            // window time-out.
            std::lock_guard lock(channel->window_mutex);
            channel->ended = true;
            channel->window_cv.notify_all();
        });
    } else {
        // No lock is needed, as no other thread has the channel yet. wait_for_window() then
        // returns true at once.
        channel->ready = true;
    }

    // The writer serves this child only: a later start stops this queue.
    start_detached("capsule_writer", [channel] {
        try {
            while (auto message = channel->queue.pop()) {
                // A failed write loses its message; it is not passed on to a successor. The
                // process is left for the next ensure_child_locked() to retire, and discard()
                // makes further pushes to this channel return false.
                if (!channel->child->write_stdin(capsule_wire_line(*message))) {
                    channel->broken = true;
                    channel->queue.discard();
                    break;
                }
            }
        } catch (const std::exception& e) {
            logger()->error("[Capsule] writer loop crashed: {}", e.what());
            channel->broken = true;
            channel->queue.discard();
        }
        // End of input tells the child to close.
        channel->child->close_stdin();
    });
    // Published last, once the registration is done and the threads are running.
    channel_ = channel;
    return channel;
}

std::shared_ptr<CapsuleClient::Channel> CapsuleClient::ensure_child_locked() {
    if (alive_locked()) return channel_;
    if (!no_window_.empty()) return nullptr;
    // A child that said it has no window: its successors would say the same.
    if (channel_) {
        // A zero wait only picks up the status of a child that has already ended. This has to come
        // before start_child_locked(), which retires the channel and with it the exit code.
        auto result = channel_->child->wait(std::chrono::milliseconds(0));
        if (result && result->exit_code == CAPSULE_EXIT_NO_WINDOW)
            no_window_ = "la capsule n'a pu ouvrir aucune fenêtre";
    }
    if (!window_checked_ && no_window_.empty()) {
        // The environment is examined once per client, so a display that appears or goes away
        // later does not change the answer.
        window_checked_ = true;
        if (options_.no_window_reason)
            no_window_ = options_.no_window_reason();
        else if (options_.command.empty())
            no_window_ = capsule_no_window_reason(options_.env ? *options_.env : capsule_child_environment());
    }
    // Logged a single time: later calls return silently at the no_window_ test above.
    if (!no_window_.empty()) {
        logger()->warn("[Capsule] pas de fenêtre ({}): notifications système à la place", no_window_);
        retire_locked();
        return nullptr;
    }
    return start_child_locked();
}

std::string CapsuleClient::no_window() {
    std::lock_guard lock(start_mutex_);
    return no_window_;
}

bool CapsuleClient::send(Json message) {
    try {
        std::shared_ptr<Channel> channel;
        {
            // Held only to find or start the child. The local shared_ptr keeps the channel usable
            // if another thread retires it during the wait below.
            std::lock_guard lock(start_mutex_);
            channel = ensure_child_locked();
        }
        if (!channel) return false;
        // A message counts as delivered only once a window is there to show it. One sent while
        // a late window is still coming is queued all the same, so that the window shows the
        // state of the moment when it appears; the caller tells the user another way meanwhile.
        if (!wait_for_window(channel)) {
            // Read again under the lock, since the refusal may come from a time-out, with the
            // window still possible, or from a child whose output has ended.
            bool coming;
            {
                std::lock_guard lock(channel->window_mutex);
                coming = !channel->ended;
            }
            if (coming) channel->queue.push(std::move(message));
            return false;
        }
        // Can still be false when the writer has failed or a shutdown has stopped the queue in the
        // meantime.
        return channel->queue.push(std::move(message));
    } catch (const std::exception& e) {
        logger()->error("[Capsule] send failed: {}", e.what());
        return false;
    }
}

// The show_ calls hand back send()'s answer, so false tells the caller to inform the user by other
// means.
bool CapsuleClient::show_recording(const std::string& label) { return send(capsule_message::recording(label)); }
bool CapsuleClient::show_processing(const std::string& label) { return send(capsule_message::processing(label)); }
bool CapsuleClient::show_tool(const std::string& label, const std::optional<std::string>& kind) {
    return send(capsule_message::tool("tool", label, kind));
}
bool CapsuleClient::show_tool_done(const std::string& label, const std::optional<std::string>& kind) {
    return send(capsule_message::tool("tool_done", label, kind));
}
bool CapsuleClient::show_done(const std::string& label) { return send(capsule_message::done(label)); }
bool CapsuleClient::show_error(const std::string& label) { return send(capsule_message::error(label)); }
bool CapsuleClient::show_stopped(const std::string& label) { return send(capsule_message::stopped(label)); }
bool CapsuleClient::show_reconnecting(const std::vector<std::string>& sequence, double hold_s) {
    return send(capsule_message::reconnecting(sequence, hold_s));
}
bool CapsuleClient::show_response(const std::string& title, const std::string& raw_text) {
    return send(capsule_message::response(title, raw_text));
}

// Runs on the audio thread: never starts a child and never waits for the start lock.
void CapsuleClient::push_rms(double rms) {
    try {
        const double t = now();
        // An interval of 0.05 seconds lets through about 20 levels a second. The first one passes
        // because last_rms_ starts at a hugely negative value.
        if (t - last_rms_.load() < options_.rms_min_interval_s) return;
        std::shared_ptr<Channel> channel;
        {
            // If another thread holds the lock, for instance during a start, this level is dropped
            // rather than stalling the audio.
            std::unique_lock lock(start_mutex_, std::try_to_lock);
            if (!lock.owns_lock() || !alive_locked()) return;
            channel = channel_;
        }
        // Set only once a live child is found, so a skipped level does not use up the interval.
        last_rms_ = t;
        channel->queue.push(capsule_message::audio_level(rms));
    } catch (...) {
        // Once only: levels come many times a second, a line each would flood the log.
        static std::atomic<bool> said{false};
        // exchange() returns the old value, so only the first failing caller logs, across all
        // clients in the process.
        if (!said.exchange(true))
            logger()->warn("Niveau du micro non transmis à la capsule (les échecs suivants sont tus): {}",
                           current_exception_text());
    }
}

// Does not start a child: without a live one the text is simply not sent. Unlike push_rms(), it
// waits for the start lock.
void CapsuleClient::set_last_output(const std::string& text, const std::string& agent_name) {
    if (text.empty()) return;
    try {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard lock(start_mutex_);
            if (!alive_locked()) return;
            channel = channel_;
        }
        channel->queue.push(capsule_message::last_exchange(agent_name, text));
    } catch (...) {
        logger()->warn("Dernière réponse de {} non transmise à la capsule: {}", agent_name, current_exception_text());
    }
}

void CapsuleClient::set_last_exchange(const std::string& user_request, const std::string& agent_response,
                                      const std::string& agent_name) {
    // An exchange lacking either side is neither remembered nor sent on.
    if (user_request.empty() || agent_response.empty()) return;
    // Stored at 300 and 1000, the same as the caps of the newest position. Older exchanges are cut
    // further when the block is built.
    FollowupExchange ex{utf8_truncate(user_request, MAX_USER_REQUEST_CHARS),
                        utf8_truncate(agent_response, MAX_AGENT_RESPONSE_CHARS), agent_name, now()};
    // Copied before ex is moved into the memory below.
    const std::string answer = ex.agent_response;
    {
        // Released before set_last_output() takes start_mutex_, so the two locks are not nested.
        std::lock_guard lock(memory_mutex_);
        memory_.push_back(std::move(ex));
        while (memory_.size() > FOLLOWUP_MAX_EXCHANGES) memory_.pop_front();
    }
    set_last_output(answer, agent_name);
}

// Expired exchanges are left out of the result but stay in memory_ until newer ones push them out.
std::vector<FollowupExchange> CapsuleClient::get_recent_exchanges() {
    const double t = now();
    std::lock_guard lock(memory_mutex_);
    return recent_exchanges(memory_, t);
}

// Leaves the memory as it is: the same exchanges can be returned again until they expire or are
// displaced.
std::string CapsuleClient::consume_last_exchange_block(const std::string& output_mode, bool accepts_followup) {
    // Either condition is enough: "capsule" output or an agent that accepts follow-ups.
    if (output_mode != "capsule" && !accepts_followup) return {};
    auto exchanges = get_recent_exchanges();
    if (exchanges.empty()) return {};
    const auto& newest = exchanges.front();
    // Rounded down for display: an age of 42.9 seconds is printed as 42.
    const long long age = static_cast<long long>(std::floor(now() - newest.timestamp));
    std::string line = "💬 Follow-up injecté (" + std::to_string(exchanges.size()) +
                       " échange(s), dernier âge=" + std::to_string(age) + "s, from " +
                       (newest.agent_name.empty() ? std::string("?") : newest.agent_name) + ")\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return previous_exchanges_block(exchanges);
}

void CapsuleClient::shutdown(double timeout_s) {
    try {
        {
            std::lock_guard lock(memory_mutex_);
            memory_.clear();
        }
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard lock(start_mutex_);
            // Taking the channel out under the lock lets the waits below run without it, and makes
            // a repeated call return early. last_attempt_ is kept, so a later send() is still
            // subject to the cool-down.
            channel = std::move(channel_);
        }
        if (!channel) return;
        ChildProcess& child = *channel->child;
        // The close message must go in before stop(), after which push() refuses everything. The
        // writer then delivers what is queued and closes the child's input.
        if (!channel->broken && child.running()) channel->queue.push(capsule_message::close());
        channel->queue.stop();

        // Each stage waits before the next, harsher one. With a timeout of 1.0, the child gets up
        // to 1 second to close, 1 more after terminate() and 0.5 after kill(), about 2.5 seconds
        // in all.
        if (!child.wait(to_ms(timeout_s))) {
            child.terminate();
            if (!child.wait(to_ms(timeout_s))) {
                child.kill();
                if (!child.wait(std::chrono::milliseconds(500)))
                    logger()->warn("[Capsule] subprocess pid={} did not die after SIGKILL within 0.5s", channel->pid);
            }
        }
        // Runs even if the child outlived the kill, so its id leaves the registry either way.
        try {
            unregister_pid(channel->pid);
        } catch (...) {
            logger()->warn("[Capsule] unregister_child_pid failed");
        }
    } catch (const std::exception& e) {
        logger()->error("[Capsule] shutdown failed: {}", e.what());
    }
}

}  // namespace orbelo
