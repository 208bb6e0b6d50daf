/*
 * Lets one paired phone drive this computer: pointer, keys, pasted text, agents, dictation and a
 * live picture of the screen. toggle() switches it on, draws a token and starts the tunnel;
 * admit() compares a phone's token and makes that phone the connected one; on_event() then acts on
 * that phone's events alone. mutex_ guards the shared state, and send() takes it too, so messages
 * go out after it is released. Screen frames have a thread that detach() joins, while dictation
 * and the reading of the tunnel's output run on detached ones.
 */
#include "remote/phone_remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/session/children.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "core/voice/audio_duration.hpp"
#include "core/voice/output.hpp"
#include "core/voice/speech_to_text.hpp"
#include "platform/input.hpp"
#include "platform/platform.hpp"

namespace orbelo {

namespace {

// The name the log lines have always carried.
auto logger() { return get_logger("api.telecommande"); }

constexpr std::size_t PAIRING_TOKEN_BYTES = 16;  // 22 characters of URL-safe base64
constexpr std::chrono::milliseconds TUNNEL_STOP_GRACE{2000};

// A number field: absent or null is 0; anything but a number is a bad value (nothing).
std::optional<double> number_of(const Json& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return 0.0;
    const Json& v = data[key];
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    // NaN would pass through the clamp in on_tap(), and converting it to an int is undefined.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The fallback is for a field that is absent or null. A value of another type gives an empty
// string instead, which callers treat as their own case: a numeric "button" ends up as "left" in
// on_event().
std::string text_of(const Json& data, const char* key, const std::string& fallback = {}) {
    if (!data.is_object() || !data.contains(key) || data[key].is_null()) return fallback;
    return data[key].is_string() ? data[key].get<std::string>() : std::string();
}

// The extension of phone audio by its MIME type (cut at ";", trimmed, lower-cased).
std::string audio_extension(const std::string& mime) {
    // Without a ";" find() returns npos and the whole string is kept. "Audio/MP4; codecs=x"
    // becomes "audio/mp4" and so "m4a".
    std::string type = utf8_lower(trim(mime.substr(0, mime.find(';'))));
    static const std::pair<const char*, const char*> TABLE[] = {
        {"audio/webm", "webm"}, {"audio/mp4", "m4a"}, {"audio/m4a", "m4a"},  {"audio/aac", "aac"},
        {"audio/ogg", "ogg"},   {"audio/wav", "wav"}, {"audio/mpeg", "mp3"},
    };
    for (const auto& [name, ext] : TABLE)
        if (type == name) return ext;
    // An unknown or empty type counts as WebM, in line with the default type in on_audio().
    return "webm";
}

// The first https address whose host is one label under `domain`.
std::optional<std::string> find_tunnel_address(const std::string& line, const std::string& domain) {
    const std::string scheme = "https://";
    auto is_label = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    auto is_host = [&](char c) { return is_label(c) || c == '.' || (c >= 'A' && c <= 'Z'); };
    // A candidate that fails one of the checks does not end the search: the next scheme on the
    // same line is tried.
    for (std::size_t at = line.find(scheme); at != std::string::npos; at = line.find(scheme, at + 1)) {
        std::size_t i = at + scheme.size();
        std::size_t label_end = i;
        while (label_end < line.size() && is_label(line[label_end])) ++label_end;
        // The label must have at least one character and be followed by a dot. Upper-case letters
        // do not belong to a label here, so they end it and the candidate fails.
        if (label_end == i || label_end >= line.size() || line[label_end] != '.') continue;
        if (line.compare(label_end + 1, domain.size(), domain) != 0) continue;
        std::size_t end = label_end + 1 + domain.size();
        // The domain has to end the host. Another letter, digit, hyphen or dot means a longer name
        // that merely starts the same way, whereas a slash, a colon or a space is a proper end and
        // is left out of the result.
        if (end < line.size() && is_host(line[end])) continue;
        return line.substr(at, end - at);
    }
    return std::nullopt;
}

}  // namespace

PhoneRemote::PhoneRemote(RemoteControlOptions options, RemoteControlDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {
    // This comes first because drawing the token reads deps_.now(), which may still be empty here.
    fill_defaults();
    std::lock_guard lock(mutex_);
    token_ = new_token_locked();
}

PhoneRemote::~PhoneRemote() {
    // The stream thread works on this object, so it is joined before the members go away. The
    // tunnel's child process is ended after that.
    detach();
    stop_tunnel();
}

// Only the functions the caller left empty are filled, so supplied ones stay. The other methods
// call them without checking, which makes this a condition for all of them.
void PhoneRemote::fill_defaults() {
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
    if (!d.list_agents) d.list_agents = [] { return std::vector<Agent>{}; };
    if (!d.get_agent) d.get_agent = [](const std::string&) { return std::optional<Agent>{}; };
    if (!d.trigger_agent) d.trigger_agent = [](const Agent&) { return false; };
    if (!d.session) {
        // Without a session from the caller the object makes its own. The function below keeps a
        // plain pointer to it, so own_session_ must not be replaced while that function can be
        // called.
        own_session_ = std::make_unique<SessionState>();
        d.session = [session = own_session_.get()]() -> SessionState& { return *session; };
    }
    if (!d.transcribe)
        d.transcribe = [](const std::string& audio, const std::string& name, const std::optional<std::string>& bias) {
            return orbelo::transcribe(audio, PHONE_STT_MODEL, name, bias);
        };
    if (!d.custom_vocabulary) d.custom_vocabulary = [] { return std::vector<std::string>{}; };
    if (!d.track_usage) d.track_usage = [](const UsageEvent& e) { orbelo::track_usage(e); };
    if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
    if (!d.notify) d.notify = [](const std::string& t, const std::string& m) { orbelo::notify(t, m); };
    if (!d.active_port) d.active_port = [] { return 0; };
}

// The caller holds mutex_, except that nobody else can see the object yet in the constructor. The
// age restarts together with the new token.
std::string PhoneRemote::new_token_locked() {
    token_since_ = deps_.now();
    return random_urlsafe_token(PAIRING_TOKEN_BYTES);
}

// There is no timer: the age is checked when the token is asked for or presented, with mutex_
// held. While a phone is connected the token stays as it is, however old, and handle_disconnect()
// restarts its age.
void PhoneRemote::renew_if_expired_locked() {
    if (!enabled_ || connected_) return;
    if (deps_.now() - token_since_ < options_.token_lifetime) return;
    token_ = new_token_locked();
    logger()->info("[Télécommande] Jeton d'appairage renouvelé");
}

void PhoneRemote::set_channel(std::shared_ptr<PhoneChannel> channel, int port) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
    port_ = port;
}

void PhoneRemote::detach() {
    {
        std::lock_guard lock(mutex_);
        // The flag is cleared, the thread is woken, and only then is it joined. mutex_ has to be
        // free for the join, since run_stream() takes it to see the flag and leave.
        stream_active_ = false;
        channel_.reset();
    }
    stream_wake_.notify_all();
    // Held during the join so that start_stream() cannot replace the thread object meanwhile.
    std::lock_guard start(stream_mutex_);
    if (stream_thread_.joinable()) stream_thread_.join();
}

std::shared_ptr<PhoneChannel> PhoneRemote::channel() {
    std::lock_guard lock(mutex_);
    return channel_;
}

bool PhoneRemote::send(const std::string& sid, const std::string& event, Json data) {
    // The shared pointer is copied under mutex_ and used after its release, so detach() on another
    // thread cannot destroy the channel in the middle of emit(). Callers must not hold mutex_
    // here.
    auto ch = channel();
    return ch && ch->emit(sid, event, std::move(data));
}

int PhoneRemote::port() const {
    std::lock_guard lock(mutex_);
    // Port 0 stands for none set by set_channel(); the active_port function is asked instead.
    return port_ ? port_ : deps_.active_port();
}

// ---- state -------------------------------------------------------------------------------

bool PhoneRemote::enabled() {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::optional<std::string> PhoneRemote::pairing_token() {
    std::lock_guard lock(mutex_);
    if (!enabled_) return std::nullopt;
    renew_if_expired_locked();
    return token_;
}

bool PhoneRemote::token_matches(const std::string& token) {
    auto current = pairing_token();
    // With the remote switched off there is no current token, so nothing matches, not even an
    // empty string.
    return current && constant_time_equals(token, *current);
}

void PhoneRemote::phone_page_opened(const std::string& address) {
    std::shared_ptr<PhoneChannel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (channel && !address.empty()) channel->keep_room_for(address);
}

bool PhoneRemote::is_current(const std::string& sid) {
    std::lock_guard lock(mutex_);
    return connected_ && *connected_ == sid;
}

std::string PhoneRemote::mic_mode() {
    std::lock_guard lock(mutex_);
    return mic_mode_;
}

std::string PhoneRemote::audio_source() {
    std::lock_guard lock(mutex_);
    return audio_source_;
}

Status PhoneRemote::set_mic_mode(const std::string& mode) {
    if (mode != "raw" && mode != "corrected") return fail(ErrorKind::invalid_input, MIC_MODE_REFUSAL);
    std::lock_guard lock(mutex_);
    // on_agent_run() reads this mode when the phone asks for a transcription, so a change counts
    // from the next request. A refused value leaves the old mode in place.
    mic_mode_ = mode;
    return {};
}

Status PhoneRemote::set_audio_source(const std::string& source) {
    if (source != "mac" && source != "phone") return fail(ErrorKind::invalid_input, AUDIO_SOURCE_REFUSAL);
    std::optional<std::string> sid;
    {
        std::lock_guard lock(mutex_);
        audio_source_ = source;
        // Copied under the lock, because send() below takes mutex_ itself.
        sid = connected_;
    }
    if (sid) send(*sid, "audio_mode", {{"source", source}});
    return {};
}

std::optional<std::string> PhoneRemote::tunnel_host() {
    std::lock_guard lock(mutex_);
    if (!tunnel_url_) return std::nullopt;
    // Every address stored here comes from find_tunnel_address() and starts with this scheme, so
    // the cut stays inside the string.
    return tunnel_url_->substr(std::string("https://").size());
}

std::string PhoneRemote::lan_address() const {
    std::string out = "127.0.0.1";
    // Connecting a UDP socket sends no packet. It makes the kernel choose a route to the probe
    // address, and getsockname() then tells which local address that route uses. When any step
    // fails, the loopback address stays as the answer.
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

std::optional<std::string> PhoneRemote::phone_url() {
    auto token = pairing_token();
    if (!token) return std::nullopt;
    std::optional<std::string> tunnel;
    {
        std::lock_guard lock(mutex_);
        tunnel = tunnel_url_;
    }
    // The tunnel's address wins when there is one. Both lan_address() and port() run with mutex_
    // released, which port() needs because it takes the lock itself.
    std::string base = tunnel ? *tunnel : "http://" + lan_address() + ":" + std::to_string(port());
    return base + "/trackpad?token=" + *token;
}

std::pair<int, int> PhoneRemote::screen_size() {
    auto rect = deps_.primary_screen();
    // A missing or empty screen gives the fallback size, so callers get no zero to divide by from
    // here.
    if (!rect || rect->width <= 0 || rect->height <= 0) return {FALLBACK_SCREEN_WIDTH, FALLBACK_SCREEN_HEIGHT};
    return {rect->width, rect->height};
}

Json PhoneRemote::toggle() {
    // Covers the whole switch. start_tunnel() can wait as long as tunnel_wait with mutex_ free,
    // and a second toggle in that time could stop the tunnel the first one is starting.
    std::lock_guard switching(toggle_mutex_);
    bool now_on;
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        enabled_ = !enabled_;
        now_on = enabled_;
        previous = std::move(connected_);
        // Moving from an optional leaves it holding an emptied string, so it would still count as
        // connected without this.
        connected_.reset();
        stream_active_ = false;
        // Each switch-on draws a fresh token, so a link from an earlier session no longer pairs.
        if (now_on) token_ = new_token_locked();
    }
    stream_wake_.notify_all();
    if (previous && !now_on) {
        // The reason goes out before the connection is cut, or the phone would see a bare
        // disconnect.
        send(*previous, "server_disabled");
        if (auto ch = channel()) ch->disconnect(*previous);
    }
    if (now_on) {
        // Nothing comes back when the tool is absent or gives no address in time. The remote stays
        // on all the same, and phone_url() uses the local network address.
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

Json PhoneRemote::status() {
    // These three run before the lock below because pairing_token() and phone_url() take mutex_
    // themselves.
    auto token = pairing_token();
    auto url = phone_url();
    const std::string ip = lan_address();
    std::lock_guard lock(mutex_);
    Json out = {{"enabled", enabled_},
                {"ip", ip},
                {"port", port_ ? port_ : deps_.active_port()},
                {"token", token ? Json(*token) : Json(nullptr)},
                {"url", url ? Json(*url) : Json(nullptr)},
                {"tunnel", tunnel_url_.has_value()},
                {"connected", connected_.has_value()},
                // What the desktop page's two choices show after a reload.
                {"mic_mode", mic_mode_},
                {"audio_source", audio_source_}};
    return out;
}

bool PhoneRemote::streaming() {
    std::lock_guard lock(mutex_);
    return stream_running_;
}

// ---- Socket.IO -------------------------------------------------------------------------------

std::optional<PhoneRefusal> PhoneRemote::admit(const std::string& sid, const Json& auth,
                                               const std::string& remote_addr) {
    // A token that is missing or is not a string stays empty and is refused by the comparison
    // below.
    std::string presented;
    if (auth.is_object() && auth.contains("token") && auth["token"].is_string())
        presented = auth["token"].get<std::string>();
    std::optional<std::string> previous;
    std::string source;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_) {
            logger()->info("[Télécommande] Connexion refusée (désactivée) depuis {}", remote_addr);
            return PhoneRefusal{"Télécommande désactivée", Json{{"reason", "disabled"}}};
        }
        // Renewing before comparing makes an old token fail here even if nobody has asked for a
        // new one since it expired.
        renew_if_expired_locked();
        if (!constant_time_equals(presented, token_)) {
            logger()->info("[Télécommande] Connexion refusée (jeton invalide) depuis {}", remote_addr);
            return PhoneRefusal{"Jeton invalide ou expiré", Json{{"reason", "expired"}}};
        }
        // The new phone is the connected one before the old one is told: its late events
        // are ignored from here on.
        previous = std::move(connected_);
        connected_ = sid;
        source = audio_source_;
    }
    // A repeated admission under the same identifier must not cut off the phone it has just let
    // in.
    if (previous && *previous != sid) {
        send(*previous, "replaced");
        if (auto ch = channel()) ch->disconnect(*previous);
    }
    send(sid, "connected", {{"status", "ok"}});
    send(sid, "audio_mode", {{"source", source}});
    logger()->info("[Télécommande] Téléphone connecté depuis {}", remote_addr);
    deps_.notify("✅ Téléphone connecté", "La télécommande est pilotée depuis " + remote_addr);
    return std::nullopt;
}

void PhoneRemote::handle_disconnect(const std::string& sid) {
    {
        std::lock_guard lock(mutex_);
        // A replaced phone's disconnect may arrive late. If A was replaced by B, connected_ is B
        // when A's disconnect comes, and this return keeps B connected and its stream running.
        if (!connected_ || *connected_ != sid) return;
        connected_.reset();
        stream_active_ = false;
        // The token's life starts again once no phone holds it.
        token_since_ = deps_.now();
    }
    stream_wake_.notify_all();
    logger()->info("[Télécommande] Téléphone déconnecté");
}

void PhoneRemote::on_event(const std::string& sid, const std::string& event, const Json& args) {
    if (!is_current(sid)) return;
    // Only the first argument of an event is used; without one, data is null.
    const Json data = args.is_array() && !args.empty() ? args[0] : Json(nullptr);
    // Every event but the two of the stream carries an object of fields.
    if (!data.is_object() && event != "start_stream" && event != "stop_stream") return;
    // A handler that throws costs only its own event, which is logged and dropped, and the
    // exception does not reach the caller.
    try {
        if (event == "tap_position") {
            on_tap(data);
        } else if (event == "mouse_move") {
            auto dx = number_of(data, "dx"), dy = number_of(data, "dy");
            // An absent axis counts as 0, so an event with only a dy of 5 moves straight down. An
            // axis that is not a number drops the whole event.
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
            on_agent_run(data, sid);
        } else if (event == "paste_text") {
            on_paste(data);
        } else if (event == "audio_data") {
            on_audio(data, sid);
        } else if (event == "start_stream") {
            start_stream();
        } else if (event == "stop_stream") {
            stop_stream();
        }
    } catch (const std::exception& e) {
        logger()->debug("[Télécommande] Événement {} ignoré: {}", event, e.what());
    }
}

void PhoneRemote::on_tap(const Json& data) {
    auto xr = number_of(data, "x_ratio"), yr = number_of(data, "y_ratio");
    if (!xr || !yr) return;
    auto rect = deps_.primary_screen();
    if (!rect || rect->width <= 0 || rect->height <= 0) return;
    auto place = [](double ratio, int size) {
        // On a screen 1920 wide, 0.5 gives 960, 1.0 gives 1920 and is held to 1919, the last
        // pixel, and -0.1 is held to 0. The clamp works on doubles because a huge ratio would not
        // fit the int conversion. The screen's own origin is added afterwards, as it need not be
        // at 0.
        double v = std::trunc(ratio * size);
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size - 1)));
    };
    (void)deps_.click_at(rect->x + place(*xr, rect->width), rect->y + place(*yr, rect->height));
}

void PhoneRemote::on_agent_run(const Json& data, const std::string& sid) {
    const std::string id = text_of(data, "agent_id");
    if (id.empty()) return;
    std::optional<Agent> agent;
    // This identifier names no particular agent: the one to run is picked from those not archived,
    // according to the microphone mode.
    if (id == PHONE_TRANSCRIPTION_ID) {
        std::vector<Agent> candidates;
        for (auto& a : deps_.list_agents())
            if (!a.archived) candidates.push_back(std::move(a));
        agent = resolve_transcription_agent(candidates, mic_mode());
    } else {
        agent = deps_.get_agent(id);
    }
    if (!agent || agent->archived) return;
    // The callback is stored outside this object and may outlive it, so it holds a weak reference
    // and does nothing once the object is gone.
    std::weak_ptr<PhoneRemote> weak = weak_from_this();
    // Set before the agent is triggered so that a quick result is not missed. If the agent does
    // not start, the callback is cleared again, or it could send a later run's text to this phone.
    deps_.set_result_callback([weak, sid](const std::string& text) {
        if (auto self = weak.lock()) self->send(sid, "agent_result", {{"text", text}});
    });
    if (!deps_.trigger_agent(*agent)) deps_.clear_result_callback();
}

void PhoneRemote::on_paste(const Json& data) {
    if (!data.is_object() || !data.contains("text")) return;
    // Numbers and booleans are pasted as their JSON text, 12 as "12" and true as "true". Null,
    // arrays and objects are ignored.
    const Json& v = data["text"];
    std::string text;
    if (v.is_string())
        text = v.get<std::string>();
    else if (v.is_number() || v.is_boolean())
        text = v.dump();
    else
        return;
    // Text is cleaned before it is cut, so the limit is applied to well-formed UTF-8.
    text = utf8_truncate(sanitize_utf8(text), PHONE_PASTE_MAX_CHARS);
    if (!text.empty()) (void)deps_.paste_text(text);
}

void PhoneRemote::on_audio(const Json& data, const std::string& sid) {
    // Recordings that arrive while the computer's own microphone is the chosen source are dropped
    // without an answer.
    if (audio_source() != "phone") return;
    const std::string encoded = text_of(data, "data");
    auto audio = base64_decode(encoded);
    if (!audio || audio->empty()) return;
    const std::string extension = audio_extension(text_of(data, "mime", "audio/webm"));
    // Keeps the object alive until the detached thread is done. It requires the object to be owned
    // by a shared_ptr; otherwise this call throws.
    auto self = shared_from_this();
    start_detached("phone_dictation",
                   [self, audio = std::move(*audio), extension, sid] { self->dictate(audio, extension, sid); });
}

void PhoneRemote::dictate(const std::string& audio, const std::string& extension, const std::string& sid) {
    SessionState& session = deps_.session();
    // Only one piece of work may hold the session at a time. An empty token means it is busy, so
    // the phone is told and there is nothing to release.
    const StateToken token = session.acquire_processing();
    if (!token) {
        send(sid, "transcription_result", {{"error", "Traitement en cours"}});
        return;
    }
    // Exceptions are caught here so that release_processing() at the end is still reached.
    // Otherwise the session would stay busy and later dictations would be turned away.
    try {
        std::optional<std::string> bias;
        // Empty words are skipped: "a", "" and "b" give "a,b". With no words left the bias stays
        // absent instead of being an empty string.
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
            // Seconds become minutes rounded to two decimals: 100 s is 1.666 and is counted as
            // 1.67. An unreadable duration counts as 0 and does not hold back the text.
            deps_.track_usage(
                stt_minutes_event(std::round(seconds / 60.0 * 100.0) / 100.0, PHONE_STT_MODEL, {{"mode", "phone"}}));
            (void)deps_.paste_text(*text);
            send(sid, "transcription_result", {{"text", *text}});
        }
    } catch (const std::exception& e) {
        send(sid, "transcription_result", {{"error", utf8_truncate(e.what(), PHONE_ERROR_MAX_CHARS)}});
    }
    session.release_processing(token);
}

// ---- screen stream ---------------------------------------------------------------------------

void PhoneRemote::start_stream() {
    // Held from the check to the new thread, so two starts cannot both replace stream_thread_.
    // mutex_ is always taken inside it, never the other way round.
    std::lock_guard start(stream_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return;
        stream_active_ = true;
        // A start soon after a stop may find the old thread still running. Setting stream_active_
        // again is then enough, because that thread clears stream_running_ under the same lock
        // with which it decides to end.
        if (stream_running_) return;
        stream_running_ = true;
    }
    if (stream_thread_.joinable()) stream_thread_.join();  // one that has ended
    stream_thread_ = start_thread("phone_stream", [this] { run_stream(); });
}

void PhoneRemote::stop_stream() {
    {
        std::lock_guard lock(mutex_);
        // Does not wait for the thread. A frame already being captured can still go out before the
        // flag is seen.
        stream_active_ = false;
    }
    stream_wake_.notify_all();
}

void PhoneRemote::run_stream() {
    bool first = true;
    while (true) {
        std::string sid;
        {
            std::lock_guard lock(mutex_);
            if (!stream_active_ || !connected_) {
                stream_running_ = false;
                return;
            }
            // Read anew for each frame. admit() leaves the stream flag alone, so when another
            // phone takes over, the frames carry on to that one.
            sid = *connected_;
        }
        try {
            auto image = deps_.capture_screen();
            if (image && !image->empty()) {
                // Only the first picture is tested, so a screen that turns black later is sent
                // like any other.
                if (first) {
                    first = false;
                    // Entirely black: the system gave no right to capture the screen.
                    if (platform::is_black(*image)) {
                        send(sid, "stream_error", {{"reason", "permission"}});
                        std::lock_guard lock(mutex_);
                        // Both flags go down together, so a later start_stream() launches a new
                        // thread and tests for black again.
                        stream_active_ = false;
                        stream_running_ = false;
                        return;
                    }
                }
                auto jpeg =
                    platform::encode_jpeg(platform::resize_to_width(*image, STREAM_FRAME_WIDTH), STREAM_JPEG_QUALITY);
                // Capturing and encoding take time, and the phone may have been replaced or gone
                // since; its frame is then dropped.
                if (jpeg && is_current(sid)) send(sid, "screen_frame", {{"data", base64_encode(*jpeg)}});
            }
        } catch (const std::exception& e) {
            logger()->debug("[Télécommande] Image ignorée: {}", e.what());
        }
        std::unique_lock lock(mutex_);
        // mutex_ is free during the pause, and the condition lets a stop or a disconnect cut the
        // pause short.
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
    // Set when the output ends, so a tool that quits early does not keep the request waiting for
    // the full tunnel_wait.
    bool ended = false;
};

}  // namespace

std::optional<std::string> PhoneRemote::start_tunnel() {
    // Ends any earlier tunnel, before the lock below because stop_tunnel() takes tunnel_mutex_
    // itself.
    stop_tunnel();
    std::lock_guard lock(tunnel_mutex_);
    auto program = find_program(options_.tunnel_command);
    if (!program) return std::nullopt;
    ProcessOptions po;
    // port() takes mutex_ while tunnel_mutex_ is held. Code that holds mutex_ must therefore not
    // ask for tunnel_mutex_, or the two could deadlock.
    po.argv = {program->string(), "tunnel", "--url", "http://localhost:" + std::to_string(port())};
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::capture;
    auto child = ChildProcess::spawn(std::move(po));
    if (!child) {
        logger()->warn("[Télécommande] Tunnel impossible: {} ({})", child.error().message, child.error().detail);
        return std::nullopt;
    }
    // The reader gets a descriptor of its own, which it closes itself, so it does not depend on
    // how long the child object lives.
    const int fd = ::dup((*child)->stderr_fd());
    if (fd < 0) {
        (*child)->stop(TUNNEL_STOP_GRACE);
        return std::nullopt;
    }
    (void)register_child_pid((*child)->pid());
    tunnel_ = std::move(*child);
    // Shared because the reader goes on after this function has returned, when its local variables
    // are gone.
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
            // Once the address is known, the output is still read but thrown away.
            if (watch->address) continue;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            // A read can end in the middle of a line, so only complete lines are searched and the
            // rest waits in pending for the next read. An address split over two reads is thus
            // found whole.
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
    // Returns on an address, at the end of the output or after tunnel_wait, whichever comes first.
    // Waiting frees watch->mutex, which the reader needs to store what it finds.
    watch->found_cv.wait_for(wait, options_.tunnel_wait, [&] { return watch->address || watch->ended; });
    if (watch->address)
        logger()->info("[Télécommande] Tunnel ouvert: {}", *watch->address);
    else
        logger()->warn("[Télécommande] Le tunnel n'a donné aucune adresse");
    return watch->address;
}

void PhoneRemote::stop_tunnel() {
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard lock(tunnel_mutex_);
        // Taken out under the lock and stopped after it, so the grace period does not block
        // others. A second call finds nothing here and returns early.
        child = std::move(tunnel_);
    }
    {
        std::lock_guard lock(mutex_);
        // Forgotten before the child ends, so phone_url() stops giving out the tunnel's address
        // first.
        tunnel_url_.reset();
    }
    if (!child) return;
    const pid_t pid = child->pid();
    child->stop(TUNNEL_STOP_GRACE);
    // The pid leaves the register only after the stop, so a child that is still ending stays
    // listed.
    unregister_child_pid(pid);
}

}  // namespace orbelo
