#pragma once
// The phone remote control's route group (`telecommande`): the phone pages, the service worker
// and the /api/telecommande routes over the remote control, and its Socket.IO binding: every
// connection, event and departure of the phone is handed to it, and its events to the phone go
// out on the Socket.IO server.
#include <memory>
#include <string>

#include "api/socketio/server.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "remote/phone_remote.hpp"

namespace orbelo::api {

class App;

// The bodies of the two option routes as records; a parse function's error is the route's
// answer (error_reply). A value that is no text is refused as an unknown one.

// POST /api/telecommande/mic-mode: {mode}, "raw" when absent or null.
struct MicModeChoice {
    std::string mode;  // raw or corrected
};
Result<MicModeChoice> parse_mic_mode_choice(const Json& body);

// POST /api/telecommande/audio-source: {source}, "mac" when absent or null.
struct AudioSourceChoice {
    std::string source;  // mac or phone
};
Result<AudioSourceChoice> parse_audio_source_choice(const Json& body);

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
