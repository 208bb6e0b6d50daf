/*
 * Puts the phone remote control on the HTTP router and the Socket.IO server. The registration
 * builds one shared RemoteControl from the stored setup, hands it to the app and binds the routes
 * to it by reference; attach, run once the socket server is there, installs the outgoing channel
 * and the handlers, which hold it weakly. Phone traffic then enters through those handlers into
 * the PhoneRemote base and leaves through SioChannel. The setup must be stored before the
 * registration, which copies it once.
 */
#include "api/blueprints/telecommande.hpp"

#include <functional>
#include <initializer_list>
#include <utility>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/config/settings.hpp"
#include "core/session/session_state.hpp"
#include "platform/platform.hpp"
#include "platform/qr_code.hpp"

namespace orbelo::api {

namespace {

// The Permissions-Policy of the phone page: its own microphone for dictation.
constexpr const char* PHONE_PAGE_PERMISSIONS = "microphone=(self), camera=(), geolocation=()";

const char* const PHONE_EVENTS[] = {"tap_position", "mouse_move", "mouse_click", "mouse_scroll", "key_press",
                                    "agent_run",    "paste_text", "audio_data",  "start_stream", "stop_stream"};

// Lets PhoneRemote send and disconnect without knowing Socket.IO: each call goes straight to the
// server. The server is borrowed, not owned, so it must outlive the use of the channel.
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

// Guards the two values below, which are written together and copied together, so a registration
// cannot pair the options of one call with the dependencies of another.
std::mutex g_setup_mutex;
RemoteControlOptions g_options;
RemoteControlDeps g_deps;

// Fills only the members left empty, so a caller may replace one source and keep the rest. The
// defaults ask api_services() each time they are called, so filling them in does not touch the
// services yet.
RemoteControlDeps with_frame_defaults(RemoteControlDeps d) {
    if (!d.list_agents) d.list_agents = [] { return api_services().agents().list_agents(); };
    if (!d.get_agent) d.get_agent = [](const std::string& id) { return api_services().agents().get_agent(id); };
    if (!d.trigger_agent) d.trigger_agent = [](const Agent& a) { return api_services().control.trigger_agent(a); };
    // The return type is spelled out because the lambda would otherwise deduce a plain
    // SessionState and return a copy instead of the live session.
    if (!d.session) d.session = []() -> SessionState& { return api_services().session(); };
    if (!d.custom_vocabulary) d.custom_vocabulary = [] { return api_services().settings().stt().custom_vocabulary; };
    if (!d.active_port) d.active_port = [] { return get_active_port(); };
    return d;
}

}  // namespace

void set_remote_control_setup(RemoteControlOptions options, RemoteControlDeps deps) {
    std::lock_guard lock(g_setup_mutex);
    g_options = std::move(options);
    g_deps = std::move(deps);
}

RemoteControl::RemoteControl(RemoteControlOptions options, RemoteControlDeps deps)
    : PhoneRemote(std::move(options), with_frame_defaults(std::move(deps))) {}

// Needs an object owned by a shared_ptr: otherwise weak_from_this gives an empty pointer, every
// connection is refused and every event dropped.
void RemoteControl::attach(sio::SocketIoServer& server, int port) {
    // The channel is in place before the first handler, so a phone that connects at once can
    // already be answered.
    set_channel(std::make_shared<SioChannel>(server), port);
    // The handlers stay on the server and must not keep the remote control alive. Once it is gone,
    // a connection is refused and events and departures are ignored.
    std::weak_ptr<PhoneRemote> weak = weak_from_this();
    server.on_connect([weak](const sio::ConnectRequest& request) {
        if (auto self = weak.lock()) return static_cast<RemoteControl&>(*self).handle_connect(request);
        return sio::ConnectVerdict::refuse("Connexion refusée");
    });
    for (const char* name : PHONE_EVENTS)
        server.on(name, [weak](const sio::EventCall& call) {
            if (auto self = weak.lock()) self->on_event(call.sid, call.event, call.args);
        });
    server.on_disconnect([weak](const std::string& sid, const std::string&) {
        if (auto self = weak.lock()) self->handle_disconnect(sid);
    });
}

sio::ConnectVerdict RemoteControl::handle_connect(const sio::ConnectRequest& request) {
    auto refused = admit(request.sid, request.auth, request.remote_addr);
    if (refused) return sio::ConnectVerdict::refuse(std::move(refused->message), std::move(refused->data));
    return sio::ConnectVerdict::accept();
}

void RemoteControl::handle_event(const sio::EventCall& call) { on_event(call.sid, call.event, call.args); }

// ---- routes ----------------------------------------------------------------------------------

std::shared_ptr<RemoteControl> register_telecommande_routes(App& app) {
    // A null result means that no route was added at all, not even the pages, so the caller must
    // test it before use.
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

namespace {

// One of `allowed`, read from `key` of an object body; `fallback` when absent or null.
Result<std::string> choice_field(const Json& body, const char* key, const char* fallback,
                                 std::initializer_list<const char*> allowed, const char* refusal) {
    // A null body passes and ends in the fallback, as an empty object does; a list, a number or a
    // bare text is refused as invalid JSON.
    if (!body.is_null() && !body.is_object()) return refused(INVALID_JSON_MESSAGE);
    const Json value = member(body, key);
    if (value.is_null()) return std::string(fallback);
    // The match is exact, so "Raw" is not "raw". A value of another type skips the loop and gets
    // the same refusal as an unknown word.
    if (value.is_string())
        for (const char* a : allowed)
            if (value.get_ref<const std::string&>() == a) return std::string(a);
    return refused(refusal);
}

}  // namespace

Result<MicModeChoice> parse_mic_mode_choice(const Json& body) {
    auto mode = choice_field(body, "mode", "raw", {"raw", "corrected"}, MIC_MODE_REFUSAL);
    if (!mode) return tl::unexpected(mode.error());
    return MicModeChoice{std::move(*mode)};
}

Result<AudioSourceChoice> parse_audio_source_choice(const Json& body) {
    auto source = choice_field(body, "source", "mac", {"mac", "phone"}, AUDIO_SOURCE_REFUSAL);
    if (!source) return tl::unexpected(source.error());
    return AudioSourceChoice{std::move(*source)};
}

namespace {

// The phone address, or why there is none: the desktop page asks for the QR code only while
// the remote control is on, so a request while it is off is one it cannot answer as asked.
Result<std::string> phone_address(RemoteControl& rc) {
    auto url = rc.phone_url();
    if (!url) return refused(REMOTE_DISABLED_MESSAGE);
    return std::move(*url);
}

// The switch is tested before the token, so while the control is off even a good token leads to
// the disabled reason. A missing token is compared as empty text. The opening is reported only
// after both tests, so a redirected visit does not count as one.
Response handle_trackpad_page(App& app, RemoteControl& rc, Request& req) {
    if (!rc.enabled()) return Response::redirect("/connect?reason=disabled");
    const std::string token = req.query("token").value_or("");
    if (!rc.token_matches(token)) return Response::redirect("/connect?reason=expired");
    rc.phone_page_opened(req.remote_addr);
    return app.render("trackpad.html", {{"token", token}, {"platform", platform::system_name()}});
}

Response handle_connect_page(App& app, Request&) { return app.render("trackpad_connect.html"); }

Response handle_service_worker(const fs::path& worker, Request&) {
    auto bytes = read_file(worker);
    if (!bytes) throw HttpError(404, "Route introuvable");
    Response out = Response::text(std::move(*bytes), 200, "application/javascript; charset=utf-8");
    // Lets a page register the worker for the whole site. The no-cache header below makes the
    // browser check with the server before it reuses a stored copy, so a changed worker is
    // noticed.
    out.set_header("Service-Worker-Allowed", "/");
    out.set_header("Cache-Control", "no-cache");
    return out;
}

Response handle_toggle(RemoteControl& rc, Request&) { return Response::json(rc.toggle()); }

Response handle_status(RemoteControl& rc, Request&) { return Response::json(rc.status()); }

// Its refusal is {error} alone, as the desktop page has always read it.
Response handle_qr(RemoteControl& rc, Request&) {
    auto url = phone_address(rc);
    if (!url) return Response::json({{"error", url.error().message}}, http_status_of(url.error().kind));
    return Response::json({{"qr_src", "/api/telecommande/qr.png"}, {"url", *url}});
}

// An image route: its refusal is the bare text.
Response handle_qr_png(RemoteControl& rc, Request&) {
    auto url = phone_address(rc);
    if (!url) return Response::text(url.error().message, http_status_of(url.error().kind));
    auto png = platform::qr_code_png(*url);
    if (!png) {
        get_logger("api.telecommande")->error("QR code: {} ({})", png.error().message, png.error().detail);
        // The address is the server's own: a text the encoder refuses is its failure.
        return error_reply(png.error(), {{ErrorKind::invalid_input, 500}});
    }
    return Response::text(std::move(*png), 200, "image/png");
}

// Two gates: the parse checks the shape and the word, then set_mic_mode may still refuse. The
// answer repeats the choice only when both passed.
Response handle_mic_mode(RemoteControl& rc, Request& req) {
    auto choice = parse_mic_mode_choice(json_body(req));
    if (!choice) return error_reply(choice.error());
    if (auto set = rc.set_mic_mode(choice->mode); !set) return error_reply(set.error());
    return ok_json({{"mic_mode", choice->mode}});
}

Response handle_audio_source(RemoteControl& rc, Request& req) {
    auto choice = parse_audio_source_choice(json_body(req));
    if (!choice) return error_reply(choice.error());
    if (auto set = rc.set_audio_source(choice->source); !set) return error_reply(set.error());
    return ok_json({{"audio_source", choice->source}});
}

Response handle_screen_info(RemoteControl& rc, Request&) {
    auto [w, h] = rc.screen_size();
    return Response::json({{"width", w}, {"height", h}});
}

}  // namespace

// The pointer must not be null, as it is dereferenced below. The app receives it first, because
// the routes keep only plain references.
void register_telecommande_routes(App& app, const std::shared_ptr<RemoteControl>& remote) {
    using std::bind_front;
    app.set_remote_control(remote);
    std::weak_ptr<RemoteControl> weak = remote;
    app.add_socketio_user({[weak](sio::SocketIoServer& server, int port) {
                               if (auto r = weak.lock()) r->attach(server, port);
                           },
                           [weak] {
                               if (auto r = weak.lock()) r->detach();
                           }});
    Router& r = app.router();
    RemoteControl& rc = *remote;  // the app holds it as long as its routes

    // bind_front stores copies of its arguments; std::ref makes it store references, so the routes
    // act on the one App and RemoteControl.
    r.get("/trackpad", bind_front(handle_trackpad_page, std::ref(app), std::ref(rc)));
    r.get("/connect", bind_front(handle_connect_page, std::ref(app)));
    r.get("/sw.js", bind_front(handle_service_worker, app.config().web_root / "static" / "sw.js"));
    r.post("/api/telecommande/toggle", bind_front(handle_toggle, std::ref(rc)));
    r.get("/api/telecommande/status", bind_front(handle_status, std::ref(rc)));
    r.get("/api/telecommande/qr", bind_front(handle_qr, std::ref(rc)));
    r.get("/api/telecommande/qr.png", bind_front(handle_qr_png, std::ref(rc)));
    r.post("/api/telecommande/mic-mode", bind_front(handle_mic_mode, std::ref(rc)));
    r.post("/api/telecommande/audio-source", bind_front(handle_audio_source, std::ref(rc)));
    r.get("/api/telecommande/screen-info", bind_front(handle_screen_info, std::ref(rc)));
}

// The hook leaves every other path alone, and the redirects of /trackpad too, since their status
// is not 200.
void allow_phone_microphone(App& app) {
    app.router().after([](const Request& req, Response& resp) {
        if (req.path == "/trackpad" && resp.status == 200)
            resp.set_header("Permissions-Policy", PHONE_PAGE_PERMISSIONS);
    });
}

}  // namespace orbelo::api
