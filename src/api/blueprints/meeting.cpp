#include "api/blueprints/meeting.hpp"

#include <algorithm>
#include <mutex>

#include "api/blueprints/miniapp.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "connectors/mcp_config.hpp"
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

void require_projects(const fs::path& data_dir) {
    if (!projects_enabled(data_dir)) throw HttpError(404, "Route introuvable");
}

}  // namespace

void set_meeting_recorder(std::function<MeetingRecorder&()> recorder) {
    std::lock_guard lock(recorder_mutex());
    recorder_slot() = std::move(recorder);
}

void register_meeting_routes(App& app) {
    Router& r = app.router();
    const fs::path data_dir = app.config().data_dir;

    r.post("/api/meeting/record/start", [data_dir](Request&) {
        require_projects(data_dir);
        auto folder = make_store_folder(data_dir, MEETING_RECORDINGS_DIRNAME);
        if (!folder) {
            get_logger("api.meeting")->error("{} ({})", folder.error().message, folder.error().detail);
            return fail_json(folder.error().message, 500);
        }
        std::string name = new_uuid4();
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        const fs::path path = *folder / (name + ".wav");
        // The two reasons a start is refused, told apart for the user.
        if (recorder().status().recording) return fail_json(MEETING_ALREADY_RECORDING, 409);
        auto started = recorder().start(path);
        if (!started) {
            get_logger("api.meeting")->error("{} ({})", started.error().message, started.error().detail);
            return fail_json(started.error().message, 500);
        }
        if (!*started)
            return fail_json(recorder().status().recording ? MEETING_ALREADY_RECORDING : MEETING_NO_MICROPHONE, 409);
        return ok_json({{"path", path.string()}});
    });
    r.post("/api/meeting/record/pause", [data_dir](Request&) {
        require_projects(data_dir);
        if (!recorder().status().recording) return fail_json(MEETING_IDLE, 409);
        recorder().pause();
        return ok_json(status_json(recorder().status()));
    });
    r.post("/api/meeting/record/resume", [data_dir](Request&) {
        require_projects(data_dir);
        if (!recorder().status().recording) return fail_json(MEETING_IDLE, 409);
        recorder().resume();
        return ok_json(status_json(recorder().status()));
    });
    r.post("/api/meeting/record/stop", [data_dir](Request&) {
        require_projects(data_dir);
        const MeetingResult result = recorder().stop();
        // Nothing kept of a recording whose writes all failed: said as the failure it is.
        if (result.problem && !result.path) return fail_json(*result.problem, 500);
        Json answer{{"path", result.path ? Json(*result.path) : Json(nullptr)}, {"duration_s", result.duration_s}};
        if (result.problem) answer["warning"] = *result.problem;
        return ok_json(answer);
    });
    r.get("/api/meeting/record/status", [data_dir](Request&) {
        require_projects(data_dir);
        return Response::json(status_json(recorder().status()));
    });
}

}  // namespace orbelo::api
