#pragma once
// The phone remote control: a phone's browser paired by QR code becomes a trackpad, keyboard,
// agent launcher, dictation microphone and screen viewer.
//
// The state is one record per process, in memory only, under one lock: on or off, the pairing
// token, the one phone accepted, the screen stream, the mic mode, the audio source and the quick
// tunnel's address. Every connection is refused unless the remote control is on and presents its
// current token; every event but the connection is ignored unless it comes from the accepted
// phone.
//
// The pairing token lasts `token_lifetime` while no phone is connected; then a new one is drawn
// (the desktop page shows the new QR code). A connected phone keeps its session; the time
// starts again when it leaves. The token never reaches a log line.
//
// The transport (Socket.IO) is the caller's: it hands connections, events and departures in,
// and the events to the phone go out through a `PhoneChannel`.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/backend/account_services.hpp"
#include "platform/image.hpp"
#include "platform/screen.hpp"

namespace orbelo {

class ChildProcess;
class SessionState;

inline constexpr const char* PHONE_STT_MODEL = "voxtral-mini-latest";
inline constexpr std::size_t PHONE_PASTE_MAX_CHARS = 5000;
inline constexpr std::size_t PHONE_ERROR_MAX_CHARS = 100;
inline constexpr int STREAM_FRAME_WIDTH = 640;
inline constexpr int STREAM_JPEG_QUALITY = 25;
inline constexpr int FALLBACK_SCREEN_WIDTH = 1920;
inline constexpr int FALLBACK_SCREEN_HEIGHT = 1080;
inline constexpr const char* REMOTE_DISABLED_MESSAGE = "Telecommande desactivee";
inline constexpr const char* MIC_MODE_REFUSAL = "Mode must be 'raw' or 'corrected'";
inline constexpr const char* AUDIO_SOURCE_REFUSAL = "source must be 'mac' or 'phone'";
// The agent id the phone sends for the transcription button.
inline constexpr const char* PHONE_TRANSCRIPTION_ID = "__transcription__";

struct RemoteControlOptions {
    // How long switching on waits for the tunnel's public address.
    std::chrono::milliseconds tunnel_wait{12000};
    // Between two frames of the screen stream.
    std::chrono::milliseconds frame_pause{200};
    // A pairing token's life while no phone is connected.
    std::chrono::milliseconds token_lifetime{std::chrono::minutes(10)};
    std::string tunnel_command = "cloudflared";
    // The quick tunnels' domain, as the tunnel tool prints their address.
    std::string tunnel_domain = "trycloudflare.com";
    // A public address the LAN address is learnt against (no packet is sent).
    std::string lan_probe_address = "8.8.8.8";
};

// What the remote control acts on. Every empty member takes the process-wide one; the agents,
// the session, the vocabulary and the port are the HTTP frame's, filled in by its route group
// (left empty here: no agent, a session of the remote's own, no vocabulary, port 0).
struct RemoteControlDeps {
    std::function<Result<platform::ScreenRect>()> primary_screen;
    std::function<Result<platform::RgbImage>()> capture_screen;
    // A left click at a point of the desktop.
    std::function<Status(int x, int y)> click_at;
    std::function<Status(double dx, double dy)> move_relative;
    std::function<Status(const std::string& button)> click;
    std::function<Status(double dy)> scroll;
    std::function<Status(const std::string& combo)> key_press;
    std::function<bool(const std::string& text)> paste_text;
    std::function<void(std::function<void(const std::string&)>)> set_result_callback;
    std::function<void()> clear_result_callback;
    std::function<std::vector<Agent>()> list_agents;
    std::function<std::optional<Agent>(const std::string& id)> get_agent;
    // Runs the agent's hotkey callback on a thread of its own; false when none is bound.
    std::function<bool(const Agent&)> trigger_agent;
    std::function<SessionState&()> session;
    std::function<Result<std::string>(const std::string& audio, const std::string& file_name,
                                      const std::optional<std::string>& context_bias)>
        transcribe;
    std::function<std::vector<std::string>()> custom_vocabulary;
    std::function<void(const UsageEvent&)> track_usage;
    std::function<void(const std::string& title, const std::string& message)> notify;
    // The clock of the token's life.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The port the phone reaches the desktop on, when no channel gave one.
    std::function<int()> active_port;
};

// Where the events to the phone go (the Socket.IO server; a recorder in tests).
class PhoneChannel {
public:
    virtual ~PhoneChannel() = default;
    virtual bool emit(const std::string& sid, const std::string& event, Json data) = 0;
    virtual bool disconnect(const std::string& sid) = 0;
    // A client at this address holds the pairing token: room in the session table stays kept
    // for its handshakes.
    virtual void keep_room_for(const std::string& address) = 0;
};

// Why a phone's connection was refused: the message and data of the connection error.
struct PhoneRefusal {
    std::string message;
    Json data;
};

class PhoneRemote : public std::enable_shared_from_this<PhoneRemote> {
public:
    explicit PhoneRemote(RemoteControlOptions options = {}, RemoteControlDeps deps = {});
    virtual ~PhoneRemote();
    PhoneRemote(const PhoneRemote&) = delete;
    PhoneRemote& operator=(const PhoneRemote&) = delete;

    // Events to the phone go there, and the phone reaches the desktop on `port`.
    void set_channel(std::shared_ptr<PhoneChannel> channel, int port);
    // Stops the stream and forgets the channel (before it goes away).
    void detach();

    // The phone's side: a connection with its auth object (nothing when accepted), its events
    // (the event's arguments, an array) and its departure.
    std::optional<PhoneRefusal> admit(const std::string& sid, const Json& auth, const std::string& remote_addr);
    void on_event(const std::string& sid, const std::string& event, const Json& args);
    void handle_disconnect(const std::string& sid);

    // The desktop's side: {enabled, tunnel}.
    Json toggle();
    Json status();
    // The phone address while on.
    std::optional<std::string> phone_url();
    // The current pairing token while on (a run-out one is replaced first).
    std::optional<std::string> pairing_token();
    // Whether `token` is the current pairing token while on (constant time).
    bool token_matches(const std::string& token);
    // The phone page was opened from `address` with the current token: its handshakes get the
    // places the session table keeps for the paired phone.
    void phone_page_opened(const std::string& address);
    bool enabled();
    // The tunnel's host name while a tunnel runs (the guard accepts it as Host).
    std::optional<std::string> tunnel_host();
    Status set_mic_mode(const std::string& mode);
    Status set_audio_source(const std::string& source);
    std::string mic_mode();
    std::string audio_source();
    // The primary screen's size, or 1920 x 1080 when it cannot be read.
    std::pair<int, int> screen_size();
    // The LAN address (the local address of a UDP socket towards the probe), else 127.0.0.1.
    std::string lan_address() const;
    int port() const;

    // Whether a stream thread runs (tests wait on it).
    bool streaming();
    // Ends the quick tunnel's process, if any, and forgets its address.
    void stop_tunnel();

private:
    void fill_defaults();
    std::string new_token_locked();
    void renew_if_expired_locked();
    bool is_current(const std::string& sid);
    std::shared_ptr<PhoneChannel> channel();
    bool send(const std::string& sid, const std::string& event, Json data = Json::object());

    void on_tap(const Json& data);
    void on_agent_run(const Json& data, const std::string& sid);
    void on_paste(const Json& data);
    void on_audio(const Json& data, const std::string& sid);
    void dictate(const std::string& audio, const std::string& extension, const std::string& sid);
    void start_stream();
    void stop_stream();
    void run_stream();

    std::optional<std::string> start_tunnel();

    RemoteControlOptions options_;
    RemoteControlDeps deps_;
    std::unique_ptr<SessionState> own_session_;  // when no session was given

    mutable std::mutex mutex_;  // the state below
    bool enabled_ = false;
    std::string token_;
    std::chrono::steady_clock::time_point token_since_;
    std::optional<std::string> connected_;
    bool stream_active_ = false;
    std::string mic_mode_ = "raw";
    std::string audio_source_ = "mac";
    std::optional<std::string> tunnel_url_;
    std::shared_ptr<PhoneChannel> channel_;
    int port_ = 0;
    std::condition_variable stream_wake_;

    std::mutex toggle_mutex_;  // one switching at a time (switching on may wait on the tunnel)

    std::mutex stream_mutex_;  // the start of the stream thread
    std::thread stream_thread_;
    bool stream_running_ = false;  // under mutex_

    std::mutex tunnel_mutex_;
    std::unique_ptr<ChildProcess> tunnel_;
};

}  // namespace orbelo
