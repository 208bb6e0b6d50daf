#include "api/blueprints/meeting.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "api/blueprints/miniapp.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/voice/meeting_recorder.hpp"

namespace orbelo::api {

namespace {

std::mutex& recorder_mutex() {
    static std::mutex m;
    return m;
}
std::function<MeetingRecorder&()>& recorder_slot() {
    static std::function<MeetingRecorder&()> slot;
    return slot;
}

MeetingRecorder& recorder() {
    std::function<MeetingRecorder&()> chosen;
    {
        std::lock_guard lock(recorder_mutex());
        chosen = recorder_slot();
    }
    if (chosen) return chosen();
    // Lives until exit: the exit clean-up finalises a recording still under way.
    static MeetingRecorder* own = new MeetingRecorder();
    return *own;
}

Json status_json(const MeetingStatus& s) {
    Json j{{"recording", s.recording},
           {"paused", s.paused},
           {"duration_s", s.duration_s},
           {"duration_warning", s.duration_warning}};
    if (s.problem) j["warning"] = *s.problem;
    return j;
}

constexpr const char* MEETING_ALREADY_RECORDING = "Un enregistrement de réunion est déjà en cours";
constexpr const char* MEETING_NO_MICROPHONE = "Micro indisponible : impossible d'ouvrir le microphone";
constexpr const char* MEETING_IDLE = "Aucun enregistrement en cours";

// The recorder is in another state than the request needs, or the microphone is held: 409.
Error refused_now(const char* message) { return Error{ErrorKind::conflict, message}; }

// The routes exist only while projects are switched on: otherwise the frame's unknown route.
Status projects_on(const fs::path& data_dir) {
    if (!projects_enabled(data_dir)) return fail(ErrorKind::not_found, "Route introuvable");
    return {};
}

Response handle_start_recording(const fs::path& data_dir, Request&) {
    if (auto on = projects_on(data_dir); !on) return error_reply(on.error());
    auto folder = make_store_folder(data_dir, MEETING_RECORDINGS_DIRNAME);
    if (!folder) {
        get_logger("api.meeting")->error("{} ({})", folder.error().message, folder.error().detail);
        // A folder of the data directory refused is the data directory's state, not the request's.
        return error_reply(folder.error(), {{ErrorKind::invalid_input, 500}});
    }
    std::string name = new_uuid4();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    const fs::path path = *folder / (name + ".wav");
    // The two reasons a start is refused, told apart for the user.
    if (recorder().status().recording) return error_reply(refused_now(MEETING_ALREADY_RECORDING));
    auto started = recorder().start(path);
    if (!started) {
        get_logger("api.meeting")->error("{} ({})", started.error().message, started.error().detail);
        return error_reply(started.error());
    }
    if (!*started)
        return error_reply(
            refused_now(recorder().status().recording ? MEETING_ALREADY_RECORDING : MEETING_NO_MICROPHONE));
    return ok_json({{"path", path.string()}});
}

// Pause and resume: the status after the switch, while a recording runs.
Response switch_recording(const fs::path& data_dir, void (MeetingRecorder::*change)()) {
    if (auto on = projects_on(data_dir); !on) return error_reply(on.error());
    if (!recorder().status().recording) return error_reply(refused_now(MEETING_IDLE));
    (recorder().*change)();
    return ok_json(status_json(recorder().status()));
}

Response handle_pause_recording(const fs::path& data_dir, Request&) {
    return switch_recording(data_dir, &MeetingRecorder::pause);
}

Response handle_resume_recording(const fs::path& data_dir, Request&) {
    return switch_recording(data_dir, &MeetingRecorder::resume);
}

Response handle_stop_recording(const fs::path& data_dir, Request&) {
    if (auto on = projects_on(data_dir); !on) return error_reply(on.error());
    const MeetingResult result = recorder().stop();
    // Nothing kept of a recording whose writes all failed: said as the failure it is.
    if (result.problem && !result.path) return error_reply(Error{ErrorKind::io, *result.problem});
    Json answer{{"path", result.path ? Json(*result.path) : Json(nullptr)}, {"duration_s", result.duration_s}};
    if (result.problem) answer["warning"] = *result.problem;
    return ok_json(answer);
}

Response handle_recording_status(const fs::path& data_dir, Request&) {
    if (auto on = projects_on(data_dir); !on) return error_reply(on.error());
    return Response::json(status_json(recorder().status()));
}

}  // namespace

void set_meeting_recorder(std::function<MeetingRecorder&()> recorder) {
    std::lock_guard lock(recorder_mutex());
    recorder_slot() = std::move(recorder);
}

void register_meeting_routes(App& app) {
    using std::bind_front;
    Router& r = app.router();
    const fs::path data_dir = app.config().data_dir;

    r.post("/api/meeting/record/start", bind_front(handle_start_recording, data_dir));
    r.post("/api/meeting/record/pause", bind_front(handle_pause_recording, data_dir));
    r.post("/api/meeting/record/resume", bind_front(handle_resume_recording, data_dir));
    r.post("/api/meeting/record/stop", bind_front(handle_stop_recording, data_dir));
    r.get("/api/meeting/record/status", bind_front(handle_recording_status, data_dir));
}

}  // namespace orbelo::api
