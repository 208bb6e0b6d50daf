#include "api/blueprints/telecommande.hpp"

#include <utility>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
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

RemoteControlDeps with_frame_defaults(RemoteControlDeps d) {
    if (!d.list_agents) d.list_agents = [] { return api_services().agents().list_agents(); };
    if (!d.get_agent) d.get_agent = [](const std::string& id) { return api_services().agents().get_agent(id); };
    if (!d.trigger_agent) d.trigger_agent = [](const Agent& a) { return api_services().control.trigger_agent(a); };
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

void RemoteControl::attach(sio::SocketIoServer& server, int port) {
    set_channel(std::make_shared<SioChannel>(server), port);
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
    r.post("/api/telecommande/mic-mode", [rc](Request& req) {
        Json body = object_body(req);
        std::string mode = "raw";
        if (body.is_object() && body.contains("mode") && !body["mode"].is_null())
            mode = body["mode"].is_string() ? body["mode"].get<std::string>() : std::string();
        if (auto set = rc->set_mic_mode(mode); !set) return fail_json(set.error().message, 400);
        return ok_json({{"mic_mode", mode}});
    });
    r.post("/api/telecommande/audio-source", [rc](Request& req) {
        Json body = object_body(req);
        std::string source = "mac";
        if (body.is_object() && body.contains("source") && !body["source"].is_null())
            source = body["source"].is_string() ? body["source"].get<std::string>() : std::string();
        if (auto set = rc->set_audio_source(source); !set) return fail_json(set.error().message, 400);
        return ok_json({{"audio_source", source}});
    });
    r.get("/api/telecommande/screen-info", [rc](Request&) {
        auto [w, h] = rc->screen_size();
        return Response::json({{"width", w}, {"height", h}});
    });
}

void allow_phone_microphone(App& app) {
    app.router().after([](const Request& req, Response& resp) {
        if (req.path == "/trackpad" && resp.status == 200)
            resp.set_header("Permissions-Policy", PHONE_PAGE_PERMISSIONS);
    });
}

}  // namespace orbelo::api
