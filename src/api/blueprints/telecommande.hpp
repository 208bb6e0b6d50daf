#pragma once
// The phone remote control's route group (`telecommande`): the phone pages, the service worker
// and the /api/telecommande routes over the remote control, and its Socket.IO binding: every
// connection, event and departure of the phone is handed to it, and its events to the phone go
// out on the Socket.IO server.
#include <memory>

#include "api/socketio/server.hpp"
#include "remote/phone_remote.hpp"

namespace orbelo::api {

class App;

// The remote control as the HTTP frame runs it: what the frame provides (agents, session,
// vocabulary, port) fills the empty members of its dependencies.
class RemoteControl : public PhoneRemote {
public:
    explicit RemoteControl(RemoteControlOptions options = {}, RemoteControlDeps deps = {});

    // Registers the connection, event and disconnection handlers on the server.
    void attach(sio::SocketIoServer& server, int port);

    sio::ConnectVerdict handle_connect(const sio::ConnectRequest& request);
    void handle_event(const sio::EventCall& call);
};

// Replaces what the remote control of the next app uses (tests); empty members and a default
// argument take the process-wide ones. Call before the app is built.
void set_remote_control_setup(RemoteControlOptions options, RemoteControlDeps deps);

// The route group: the phone pages, the service worker and the /api/telecommande routes, and
// the Socket.IO handlers once the server runs. Nothing without the Socket.IO layer.
std::shared_ptr<RemoteControl> register_telecommande_routes(App& app);
void register_telecommande_routes(App& app, const std::shared_ptr<RemoteControl>& remote);

// The phone page may use the microphone (dictation): its permissions header, set after the
// frame's security headers.
void allow_phone_microphone(App& app);

}  // namespace orbelo::api
