#include "api/blueprints/telecommande.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/capsule_routes.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/guard.hpp"
#include "api/server.hpp"
#include "api/socketio/packet.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/config/settings.hpp"
#include "core/session/children.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "core/voice/audio_duration.hpp"
#include "core/voice/output.hpp"
#include "core/voice/speech_to_text.hpp"
#include "platform/input.hpp"
#include "platform/platform.hpp"
#include "platform/qr_code.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.telecommande"); }

constexpr std::size_t PAIRING_TOKEN_BYTES = 16;  // 22 characters of URL-safe base64
constexpr std::chrono::milliseconds TUNNEL_STOP_GRACE{2000};
// The Permissions-Policy of the phone page: its own microphone for dictation.
constexpr const char* PHONE_PAGE_PERMISSIONS = "microphone=(self), camera=(), geolocation=()";

const char* const PHONE_EVENTS[] = {"tap_position", "mouse_move", "mouse_click", "mouse_scroll",
                                    "key_press",    "agent_run",  "paste_text",  "audio_data",
                                    "start_stream", "stop_stream"};

// A number field: absent or null is 0; anything but a number is a bad value (nothing).
std::optional<double> number_of(const Json& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return 0.0;
    const Json& v = data[key];
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::string text_of(const Json& data, const char* key, const std::string& fallback = {}) {
    if (!data.is_object() || !data.contains(key) || data[key].is_null()) return fallback;
    return data[key].is_string() ? data[key].get<std::string>() : std::string();
}

// The extension of phone audio by its MIME type (cut at ";", trimmed, lower-cased).
std::string audio_extension(const std::string& mime) {
    std::string type = utf8_lower(trim(mime.substr(0, mime.find(';'))));
    static const std::pair<const char*, const char*> TABLE[] = {
        {"audio/webm", "webm"}, {"audio/mp4", "m4a"}, {"audio/m4a", "m4a"}, {"audio/aac", "aac"},
        {"audio/ogg", "ogg"},   {"audio/wav", "wav"}, {"audio/mpeg", "mp3"},
    };
    for (const auto& [name, ext] : TABLE)
        if (type == name) return ext;
    return "webm";
}

// The first https address whose host is one label under `domain`.
std::optional<std::string> find_tunnel_address(const std::string& line, const std::string& domain) {
    const std::string scheme = "https://";
    auto is_label = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    auto is_host = [&](char c) { return is_label(c) || c == '.' || (c >= 'A' && c <= 'Z'); };
    for (std::size_t at = line.find(scheme); at != std::string::npos; at = line.find(scheme, at + 1)) {
        std::size_t i = at + scheme.size();
        std::size_t label_end = i;
        while (label_end < line.size() && is_label(line[label_end])) ++label_end;
        if (label_end == i || label_end >= line.size() || line[label_end] != '.') continue;
        if (line.compare(label_end + 1, domain.size(), domain) != 0) continue;
        std::size_t end = label_end + 1 + domain.size();
        if (end < line.size() && is_host(line[end])) continue;
        return line.substr(at, end - at);
    }
    return std::nullopt;
}

class SioChannel final : public PhoneChannel {
public:
    explicit SioChannel(sio::SocketIoServer& server) : server_(server) {}
    bool emit(const std::string& sid, const std::string& event, Json data) override {
        return server_.emit(sid, event, std::move(data));
    }
    bool disconnect(const std::string& sid) override { return server_.disconnect(sid); }
    void keep_room_for(const std::string& address) override { server_.keep_room_for(address); }

private:
    sio::SocketIoServer& server_;
};

std::mutex g_setup_mutex;
RemoteControlOptions g_options;
RemoteControlDeps g_deps;

}  // namespace

void set_remote_control_setup(RemoteControlOptions options, RemoteControlDeps deps) {
    std::lock_guard lock(g_setup_mutex);
    g_options = std::move(options);
    g_deps = std::move(deps);
}

RemoteControl::RemoteControl(RemoteControlOptions options, RemoteControlDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {
    fill_defaults();
    std::lock_guard lock(mutex_);
    token_ = new_token_locked();
}

RemoteControl::~RemoteControl() {
    detach();
    stop_tunnel();
}

void RemoteControl::fill_defaults() {
    RemoteControlDeps& d = deps_;
    if (!d.primary_screen) d.primary_screen = [] { return platform::primary_screen(); };
    if (!d.capture_screen) d.capture_screen = [] { return platform::capture_primary_screen(); };
    if (!d.click_at)
        d.click_at = [](int x, int y) -> Status {
            if (auto moved = platform::get_input().move_to(x, y); !moved) return moved;
            return get_output().click("left");
        };
    if (!d.move_relative) d.move_relative = [](double dx, double dy) { return get_output().move_relative(dx, dy); };
    if (!d.click) d.click = [](const std::string& b) { return get_output().click(b); };
    if (!d.scroll) d.scroll = [](double dy) { return get_output().scroll(dy); };
    if (!d.key_press) d.key_press = [](const std::string& c) { return get_output().key_press(c); };
    if (!d.paste_text) d.paste_text = [](const std::string& t) { return get_output().paste_text_after_current(t); };
    if (!d.set_result_callback)
        d.set_result_callback = [](std::function<void(const std::string&)> cb) {
            get_output().set_result_callback(std::move(cb));
        };
    if (!d.clear_result_callback) d.clear_result_callback = [] { get_output().clear_result_callback(); };
    if (!d.list_agents) d.list_agents = [] { return api_services().agents().list_agents(); };
    if (!d.get_agent) d.get_agent = [](const std::string& id) { return api_services().agents().get_agent(id); };
    if (!d.trigger_agent) d.trigger_agent = [](const Agent& a) { return api_services().control.trigger_agent(a); };
    if (!d.session) d.session = []() -> SessionState& { return api_services().session(); };
    if (!d.transcribe)
        d.transcribe = [](const std::string& audio, const std::string& name,
                          const std::optional<std::string>& bias) {
            return orbelo::transcribe(audio, PHONE_STT_MODEL, name, bias);
        };
    if (!d.custom_vocabulary)
        d.custom_vocabulary = [] { return api_services().settings().stt().custom_vocabulary; };
    if (!d.track_usage) d.track_usage = [](const UsageEvent& e) { orbelo::track_usage(e); };
    if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
    if (!d.notify) d.notify = [](const std::string& t, const std::string& m) { orbelo::notify(t, m); };
}

std::string RemoteControl::new_token_locked() {
    token_since_ = deps_.now();
    return sio::random_id(PAIRING_TOKEN_BYTES);
}

void RemoteControl::renew_if_expired_locked() {
    if (!enabled_ || connected_) return;
    if (deps_.now() - token_since_ < options_.token_lifetime) return;
    token_ = new_token_locked();
    logger()->info("[Télécommande] Jeton d'appairage renouvelé");
}

void RemoteControl::attach(sio::SocketIoServer& server, int port) {
    set_channel(std::make_shared<SioChannel>(server), port);
    std::weak_ptr<RemoteControl> weak = weak_from_this();
    server.on_connect([weak](const sio::ConnectRequest& request) {
        if (auto self = weak.lock()) return self->handle_connect(request);
        return sio::ConnectVerdict::refuse("Connexion refusée");
    });
    for (const char* name : PHONE_EVENTS)
        server.on(name, [weak](const sio::EventCall& call) {
            if (auto self = weak.lock()) self->handle_event(call);
        });
    server.on_disconnect([weak](const std::string& sid, const std::string&) {
        if (auto self = weak.lock()) self->handle_disconnect(sid);
    });
}

void RemoteControl::set_channel(std::shared_ptr<PhoneChannel> channel, int port) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
    port_ = port;
}

void RemoteControl::detach() {
    {
        std::lock_guard lock(mutex_);
        stream_active_ = false;
        channel_.reset();
    }
    stream_wake_.notify_all();
    std::lock_guard start(stream_mutex_);
    if (stream_thread_.joinable()) stream_thread_.join();
}

std::shared_ptr<PhoneChannel> RemoteControl::channel() {
    std::lock_guard lock(mutex_);
    return channel_;
}

bool RemoteControl::send(const std::string& sid, const std::string& event, Json data) {
    auto ch = channel();
    return ch && ch->emit(sid, event, std::move(data));
}

int RemoteControl::port() const {
    std::lock_guard lock(mutex_);
    return port_ ? port_ : get_active_port();
}

// ---- state -------------------------------------------------------------------------------

bool RemoteControl::enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::optional<std::string> RemoteControl::pairing_token() {
    std::lock_guard lock(mutex_);
    if (!enabled_) return std::nullopt;
    renew_if_expired_locked();
    return token_;
}

bool RemoteControl::token_matches(const std::string& token) {
    auto current = pairing_token();
    return current && constant_time_equals(token, *current);
}

void RemoteControl::phone_page_opened(const std::string& address) {
    std::shared_ptr<PhoneChannel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (channel && !address.empty()) channel->keep_room_for(address);
}

bool RemoteControl::is_current(const std::string& sid) {
    std::lock_guard lock(mutex_);
    return connected_ && *connected_ == sid;
}

std::string RemoteControl::mic_mode() {
    std::lock_guard lock(mutex_);
    return mic_mode_;
}

std::string RemoteControl::audio_source() {
    std::lock_guard lock(mutex_);
    return audio_source_;
}

Status RemoteControl::set_mic_mode(const std::string& mode) {
    if (mode != "raw" && mode != "corrected")
        return fail(ErrorKind::invalid_input, "Mode must be 'raw' or 'corrected'");
    std::lock_guard lock(mutex_);
    mic_mode_ = mode;
    return {};
}

Status RemoteControl::set_audio_source(const std::string& source) {
    if (source != "mac" && source != "phone")
        return fail(ErrorKind::invalid_input, "source must be 'mac' or 'phone'");
    std::optional<std::string> sid;
    {
        std::lock_guard lock(mutex_);
        audio_source_ = source;
        sid = connected_;
    }
    if (sid) send(*sid, "audio_mode", {{"source", source}});
    return {};
}

std::optional<std::string> RemoteControl::tunnel_host() {
    std::lock_guard lock(mutex_);
    if (!tunnel_url_) return std::nullopt;
    return tunnel_url_->substr(std::string("https://").size());
}

std::string RemoteControl::lan_address() const {
    std::string out = "127.0.0.1";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    if (inet_pton(AF_INET, options_.lan_probe_address.c_str(), &probe.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            out = text;
    }
    ::close(fd);
    return out;
}

std::optional<std::string> RemoteControl::phone_url() {
    auto token = pairing_token();
    if (!token) return std::nullopt;
    std::optional<std::string> tunnel;
    {
        std::lock_guard lock(mutex_);
        tunnel = tunnel_url_;
    }
    std::string base = tunnel ? *tunnel : "http://" + lan_address() + ":" + std::to_string(port());
    return base + "/trackpad?token=" + *token;
}

std::pair<int, int> RemoteControl::screen_size() {
    auto rect = deps_.primary_screen();
    if (!rect || rect->width <= 0 || rect->height <= 0) return {FALLBACK_SCREEN_WIDTH, FALLBACK_SCREEN_HEIGHT};
    return {rect->width, rect->height};
}

Json RemoteControl::toggle() {
    std::lock_guard switching(toggle_mutex_);
    bool now_on;
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        enabled_ = !enabled_;
        now_on = enabled_;
        previous = std::move(connected_);
        connected_.reset();
        stream_active_ = false;
        if (now_on) token_ = new_token_locked();
    }
    stream_wake_.notify_all();
    if (previous && !now_on) {
        send(*previous, "server_disabled");
        if (auto ch = channel()) ch->disconnect(*previous);
    }
    if (now_on) {
        auto address = start_tunnel();
        std::lock_guard lock(mutex_);
        tunnel_url_ = address;
    } else {
        stop_tunnel();
    }
    logger()->info("[Télécommande] {}", now_on ? "Activée" : "Désactivée");
    std::lock_guard lock(mutex_);
    return {{"enabled", now_on}, {"tunnel", tunnel_url_.has_value()}};
}

Json RemoteControl::status() {
    auto token = pairing_token();
    auto url = phone_url();
    const std::string ip = lan_address();
    std::lock_guard lock(mutex_);
    Json out = {{"enabled", enabled_},
                {"ip", ip},
                {"port", port_ ? port_ : get_active_port()},
                {"token", token ? Json(*token) : Json(nullptr)},
                {"url", url ? Json(*url) : Json(nullptr)},
                {"tunnel", tunnel_url_.has_value()},
                {"connected", connected_.has_value()},
                // What the desktop page's two choices show after a reload.
                {"mic_mode", mic_mode_},
                {"audio_source", audio_source_}};
    return out;
}

bool RemoteControl::streaming() {
    std::lock_guard lock(mutex_);
    return stream_running_;
}

// ---- Socket.IO -------------------------------------------------------------------------------

sio::ConnectVerdict RemoteControl::handle_connect(const sio::ConnectRequest& request) {
    std::string presented;
    if (request.auth.is_object() && request.auth.contains("token") && request.auth["token"].is_string())
        presented = request.auth["token"].get<std::string>();
    std::optional<std::string> previous;
    std::string source;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) {
            logger()->info("[Télécommande] Connexion refusée (désactivée) depuis {}", request.remote_addr);
            return sio::ConnectVerdict::refuse("Télécommande désactivée", Json{{"reason", "disabled"}});
        }
        renew_if_expired_locked();
        if (!constant_time_equals(presented, token_)) {
            logger()->info("[Télécommande] Connexion refusée (jeton invalide) depuis {}", request.remote_addr);
            return sio::ConnectVerdict::refuse("Jeton invalide ou expiré", Json{{"reason", "expired"}});
        }
        // The new phone is the connected one before the old one is told: its late events
        // are ignored from here on.
        previous = std::move(connected_);
        connected_ = request.sid;
        source = audio_source_;
    }
    if (previous && *previous != request.sid) {
        send(*previous, "replaced");
        if (auto ch = channel()) ch->disconnect(*previous);
    }
    send(request.sid, "connected", {{"status", "ok"}});
    send(request.sid, "audio_mode", {{"source", source}});
    logger()->info("[Télécommande] Téléphone connecté depuis {}", request.remote_addr);
    deps_.notify("✅ Téléphone connecté", "La télécommande est pilotée depuis " + request.remote_addr);
    return sio::ConnectVerdict::accept();
}

void RemoteControl::handle_disconnect(const std::string& sid) {
    {
        std::lock_guard lock(mutex_);
        if (!connected_ || *connected_ != sid) return;
        connected_.reset();
        stream_active_ = false;
        // The token's life starts again once no phone holds it.
        token_since_ = deps_.now();
    }
    stream_wake_.notify_all();
    logger()->info("[Télécommande] Téléphone déconnecté");
}

void RemoteControl::handle_event(const sio::EventCall& call) {
    if (!is_current(call.sid)) return;
    const Json data = call.args.is_array() && !call.args.empty() ? call.args[0] : Json(nullptr);
    const std::string& event = call.event;
    // Every event but the two of the stream carries an object of fields.
    if (!data.is_object() && event != "start_stream" && event != "stop_stream") return;
    try {
        if (event == "tap_position") {
            on_tap(data);
        } else if (event == "mouse_move") {
            auto dx = number_of(data, "dx"), dy = number_of(data, "dy");
            if (dx && dy) (void)deps_.move_relative(*dx, *dy);
        } else if (event == "mouse_click") {
            std::string button = text_of(data, "button", "left");
            (void)deps_.click(button.empty() ? "left" : button);
        } else if (event == "mouse_scroll") {
            if (auto dy = number_of(data, "dy")) (void)deps_.scroll(*dy);
        } else if (event == "key_press") {
            std::string combo = text_of(data, "combo");
            if (!combo.empty()) (void)deps_.key_press(combo);
        } else if (event == "agent_run") {
            on_agent_run(data, call.sid);
        } else if (event == "paste_text") {
            on_paste(data);
        } else if (event == "audio_data") {
            on_audio(data, call.sid);
        } else if (event == "start_stream") {
            start_stream();
        } else if (event == "stop_stream") {
            stop_stream();
        }
    } catch (const std::exception& e) {
        logger()->debug("[Télécommande] Événement {} ignoré: {}", event, e.what());
    }
}

void RemoteControl::on_tap(const Json& data) {
    auto xr = number_of(data, "x_ratio"), yr = number_of(data, "y_ratio");
    if (!xr || !yr) return;
    auto rect = deps_.primary_screen();
    if (!rect || rect->width <= 0 || rect->height <= 0) return;
    auto place = [](double ratio, int size) {
        double v = std::trunc(ratio * size);
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size - 1)));
    };
    (void)deps_.click_at(rect->x + place(*xr, rect->width), rect->y + place(*yr, rect->height));
}

void RemoteControl::on_agent_run(const Json& data, const std::string& sid) {
    const std::string id = text_of(data, "agent_id");
    if (id.empty()) return;
    std::optional<Agent> agent;
    if (id == CAPSULE_TRANSCRIPTION_ID) {
        std::vector<Agent> candidates;
        for (auto& a : deps_.list_agents())
            if (!a.archived) candidates.push_back(std::move(a));
        agent = resolve_transcription_agent(candidates, mic_mode());
    } else {
        agent = deps_.get_agent(id);
    }
    if (!agent || agent->archived) return;
    std::weak_ptr<RemoteControl> weak = weak_from_this();
    deps_.set_result_callback([weak, sid](const std::string& text) {
        if (auto self = weak.lock()) self->send(sid, "agent_result", {{"text", text}});
    });
    if (!deps_.trigger_agent(*agent)) deps_.clear_result_callback();
}

void RemoteControl::on_paste(const Json& data) {
    if (!data.is_object() || !data.contains("text")) return;
    const Json& v = data["text"];
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    else if (v.is_number() || v.is_boolean()) text = v.dump();
    else return;
    text = utf8_truncate(sanitize_utf8(text), PHONE_PASTE_MAX_CHARS);
    if (!text.empty()) (void)deps_.paste_text(text);
}

void RemoteControl::on_audio(const Json& data, const std::string& sid) {
    if (audio_source() != "phone") return;
    const std::string encoded = text_of(data, "data");
    auto audio = sio::base64_decode(encoded);
    if (!audio || audio->empty()) return;
    const std::string extension = audio_extension(text_of(data, "mime", "audio/webm"));
    auto self = shared_from_this();
    start_detached("phone_dictation", [self, audio = std::move(*audio), extension, sid] {
        self->dictate(audio, extension, sid);
    });
}

void RemoteControl::dictate(const std::string& audio, const std::string& extension, const std::string& sid) {
    SessionState& session = deps_.session();
    const StateToken token = session.acquire_processing();
    if (!token) {
        send(sid, "transcription_result", {{"error", "Traitement en cours"}});
        return;
    }
    try {
        std::optional<std::string> bias;
        for (const auto& word : deps_.custom_vocabulary())
            if (!word.empty()) bias = bias ? *bias + "," + word : word;
        auto text = deps_.transcribe(audio, "phone." + extension, bias);
        if (!text) {
            logger()->warn("[Télécommande] Transcription en échec: {} ({})", text.error().message, text.error().detail);
            send(sid, "transcription_result", {{"error", utf8_truncate(text.error().message, PHONE_ERROR_MAX_CHARS)}});
        } else if (text->empty()) {
            send(sid, "transcription_result", {{"text", ""}});
        } else {
            // Whatever the container: browsers record WebM or MP4 far more often than WAV.
            const double seconds = audio_duration_seconds(audio).value_or(0.0);
            UsageEvent event;
            event.metric_type = "stt_minutes";
            event.value = std::round(seconds / 60.0 * 100.0) / 100.0;
            event.model = PHONE_STT_MODEL;
            event.fields = Json{{"mode", "phone"}};
            deps_.track_usage(event);
            (void)deps_.paste_text(*text);
            send(sid, "transcription_result", {{"text", *text}});
        }
    } catch (const std::exception& e) {
        send(sid, "transcription_result", {{"error", utf8_truncate(e.what(), PHONE_ERROR_MAX_CHARS)}});
    }
    session.release_processing(token);
}

// ---- screen stream ---------------------------------------------------------------------------

void RemoteControl::start_stream() {
    std::lock_guard start(stream_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return;
        stream_active_ = true;
        if (stream_running_) return;
        stream_running_ = true;
    }
    if (stream_thread_.joinable()) stream_thread_.join();  // one that has ended
    stream_thread_ = start_thread("phone_stream", [this] { run_stream(); });
}

void RemoteControl::stop_stream() {
    {
        std::lock_guard lock(mutex_);
        stream_active_ = false;
    }
    stream_wake_.notify_all();
}

void RemoteControl::run_stream() {
    bool first = true;
    while (true) {
        std::string sid;
        {
            std::lock_guard lock(mutex_);
            if (!stream_active_ || !connected_) {
                stream_running_ = false;
                return;
            }
            sid = *connected_;
        }
        try {
            auto image = deps_.capture_screen();
            if (image && !image->empty()) {
                if (first) {
                    first = false;
                    // Entirely black: the system gave no right to capture the screen.
                    if (platform::is_black(*image)) {
                        send(sid, "stream_error", {{"reason", "permission"}});
                        std::lock_guard lock(mutex_);
                        stream_active_ = false;
                        stream_running_ = false;
                        return;
                    }
                }
                auto jpeg = platform::encode_jpeg(platform::resize_to_width(*image, STREAM_FRAME_WIDTH),
                                                  STREAM_JPEG_QUALITY);
                if (jpeg && is_current(sid)) send(sid, "screen_frame", {{"data", sio::base64_encode(*jpeg)}});
            }
        } catch (const std::exception& e) {
            logger()->debug("[Télécommande] Image ignorée: {}", e.what());
        }
        std::unique_lock lock(mutex_);
        stream_wake_.wait_for(lock, options_.frame_pause, [this] { return !stream_active_ || !connected_; });
    }
}

// ---- quick tunnel ----------------------------------------------------------------------------

namespace {

// What the reader of the tunnel's standard error shares with the waiting request.
struct TunnelWatch {
    std::mutex mutex;
    std::condition_variable found_cv;
    std::optional<std::string> address;
    bool ended = false;
};

}  // namespace

std::optional<std::string> RemoteControl::start_tunnel() {
    stop_tunnel();
    std::lock_guard lock(tunnel_mutex_);
    auto program = find_program(options_.tunnel_command);
    if (!program) return std::nullopt;
    ProcessOptions po;
    po.argv = {program->string(), "tunnel", "--url", "http://localhost:" + std::to_string(port())};
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::capture;
    auto child = ChildProcess::spawn(std::move(po));
    if (!child) {
        logger()->warn("[Télécommande] Tunnel impossible: {} ({})", child.error().message, child.error().detail);
        return std::nullopt;
    }
    const int fd = ::dup((*child)->stderr_fd());
    if (fd < 0) {
        (*child)->stop(TUNNEL_STOP_GRACE);
        return std::nullopt;
    }
    (void)register_child_pid((*child)->pid());
    tunnel_ = std::move(*child);
    auto watch = std::make_shared<TunnelWatch>();
    // Reads to the end: the tool keeps logging, and a full pipe would stall it.
    start_detached("tunnel_reader", [watch, fd, domain = options_.tunnel_domain] {
        std::string pending;
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(watch->mutex);
            if (watch->address) continue;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while (!watch->address && (newline = pending.find('\n')) != std::string::npos) {
                watch->address = find_tunnel_address(pending.substr(0, newline), domain);
                pending.erase(0, newline + 1);
            }
            if (watch->address) {
                pending.clear();
                watch->found_cv.notify_all();
            } else if (pending.size() > 65536) {
                pending.clear();  // a line that never ends is no address
            }
        }
        ::close(fd);
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
        watch->found_cv.notify_all();
    });
    std::unique_lock wait(watch->mutex);
    watch->found_cv.wait_for(wait, options_.tunnel_wait, [&] { return watch->address || watch->ended; });
    if (watch->address) logger()->info("[Télécommande] Tunnel ouvert: {}", *watch->address);
    else logger()->warn("[Télécommande] Le tunnel n'a donné aucune adresse");
    return watch->address;
}

void RemoteControl::stop_tunnel() {
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard lock(tunnel_mutex_);
        child = std::move(tunnel_);
    }
    {
        std::lock_guard lock(mutex_);
        tunnel_url_.reset();
    }
    if (!child) return;
    const pid_t pid = child->pid();
    child->stop(TUNNEL_STOP_GRACE);
    unregister_child_pid(pid);
}

// ---- routes ----------------------------------------------------------------------------------

std::shared_ptr<RemoteControl> register_telecommande_routes(App& app) {
    if (!sio::socketio_available()) return nullptr;
    RemoteControlOptions options;
    RemoteControlDeps deps;
    {
        std::lock_guard lock(g_setup_mutex);
        options = g_options;
        deps = g_deps;
    }
    auto remote = std::make_shared<RemoteControl>(std::move(options), std::move(deps));
    register_telecommande_routes(app, remote);
    return remote;
}

void register_telecommande_routes(App& app, const std::shared_ptr<RemoteControl>& remote) {
    app.set_remote_control(remote);
    std::weak_ptr<RemoteControl> weak = remote;
    app.add_socketio_user({[weak](sio::SocketIoServer& server, int port) {
                               if (auto r = weak.lock()) r->attach(server, port);
                           },
                           [weak] {
                               if (auto r = weak.lock()) r->detach();
                           }});
    Router& r = app.router();
    App* a = &app;
    RemoteControl* rc = remote.get();  // the app holds it as long as its routes

    r.get("/trackpad", [a, rc](Request& req) {
        if (!rc->enabled()) return Response::redirect("/connect?reason=disabled");
        const std::string token = req.query("token").value_or("");
        if (!rc->token_matches(token)) return Response::redirect("/connect?reason=expired");
        rc->phone_page_opened(req.remote_addr);
        return a->render("trackpad.html", {{"token", token}, {"platform", platform::system_name()}});
    });
    r.get("/connect", [a](Request&) { return a->render("trackpad_connect.html"); });
    const fs::path worker = app.config().web_root / "static" / "sw.js";
    r.get("/sw.js", [worker](Request&) {
        auto bytes = read_file(worker);
        if (!bytes) throw HttpError(404, "Route introuvable");
        Response out = Response::text(std::move(*bytes), 200, "application/javascript; charset=utf-8");
        out.set_header("Service-Worker-Allowed", "/");
        out.set_header("Cache-Control", "no-cache");
        return out;
    });

    r.post("/api/telecommande/toggle", [rc](Request&) { return Response::json(rc->toggle()); });
    r.get("/api/telecommande/status", [rc](Request&) { return Response::json(rc->status()); });
    r.get("/api/telecommande/qr", [rc](Request&) {
        auto url = rc->phone_url();
        if (!url) return Response::json({{"error", REMOTE_DISABLED_MESSAGE}}, 400);
        return Response::json({{"qr_src", "/api/telecommande/qr.png"}, {"url", *url}});
    });
    r.get("/api/telecommande/qr.png", [rc](Request&) {
        auto url = rc->phone_url();
        if (!url) return Response::text(REMOTE_DISABLED_MESSAGE, 400);
        auto png = platform::qr_code_png(*url);
        if (!png) throw std::runtime_error(png.error().detail);
        return Response::text(std::move(*png), 200, "image/png");
    });
    r.post("/api/telecommande/mic-mode", json_guarded([rc](Request& req) {
        Json body = object_body(req);
        std::string mode = "raw";
        if (body.is_object() && body.contains("mode") && !body["mode"].is_null())
            mode = body["mode"].is_string() ? body["mode"].get<std::string>() : std::string();
        if (auto set = rc->set_mic_mode(mode); !set) return fail_json(set.error().message, 400);
        return ok_json({{"mic_mode", mode}});
    }));
    r.post("/api/telecommande/audio-source", json_guarded([rc](Request& req) {
        Json body = object_body(req);
        std::string source = "mac";
        if (body.is_object() && body.contains("source") && !body["source"].is_null())
            source = body["source"].is_string() ? body["source"].get<std::string>() : std::string();
        if (auto set = rc->set_audio_source(source); !set) return fail_json(set.error().message, 400);
        return ok_json({{"audio_source", source}});
    }));
    r.get("/api/telecommande/screen-info", [rc](Request&) {
        auto [w, h] = rc->screen_size();
        return Response::json({{"width", w}, {"height", h}});
    });
}

void allow_phone_microphone(App& app) {
    app.router().after([](const Request& req, Response& resp) {
        if (req.path == "/trackpad" && resp.status == 200) resp.set_header("Permissions-Policy", PHONE_PAGE_PERMISSIONS);
    });
}

}  // namespace orbelo::api
