/*
 * Turns answers of the local status route into a colour and a pause flag, with no Qt involved.
 * tray_poll_status makes one blocking request and passes the body to tray_state_from_status; an
 * empty result means there was no usable answer, so a caller can keep what it already shows.
 */
#include "ui/tray.hpp"

#include "base/http_client.hpp"

namespace orbelo {

Rgb tray_rgb(TrayColour colour) {
    switch (colour) {
        case TrayColour::red: return {234, 67, 53};
        case TrayColour::yellow: return {251, 188, 5};
        case TrayColour::gray: return {128, 128, 128};
        case TrayColour::blue: break;
    }
    return {66, 133, 244};
}

std::optional<TrayState> tray_state_from_status(const Json& status) {
    if (!status.is_object()) return std::nullopt;
    auto flag = [&](const char* key) {
        // A missing key or a value that is not a boolean counts as false: "paused": 1 does not
        // pause.
        auto it = status.find(key);
        return it != status.end() && it->is_boolean() && it->get<bool>();
    };
    TrayState state;
    state.paused = flag("paused");
    if (state.paused)
        state.colour = TrayColour::gray;
    else if (flag("recording"))
        state.colour = TrayColour::red;
    else if (flag("processing"))
        state.colour = TrayColour::yellow;
    return state;
}

const char* tray_pause_label(bool paused) { return paused ? TRAY_RESUME_LABEL : TRAY_PAUSE_LABEL; }

std::optional<TrayState> tray_poll_status(const TrayOptions& options, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(options.port ? options.port() : 5123) + "/api/status";
    if (options.token) r.headers.emplace_back("X-Orbelo-Token", options.token());
    r.connect_timeout = timeout;
    r.read_timeout = timeout;
    r.total_timeout = timeout;
    auto answer = http_request(r);
    if (!answer || !answer->ok()) return std::nullopt;
    // A body that is not JSON becomes a default Json, which fails the object check and gives
    // nothing.
    return tray_state_from_status(parse_json(answer->body).value_or(Json()));
}

}  // namespace orbelo
