#pragma once
// Meeting recording: start, pause, resume and stop one long microphone recording to a WAV file
// of the data directory's meeting_recordings folder, and its status. The web interface hands
// the file to a project script as the value of its "recording" field. Registered with the
// project routes; every route answers 404 while projects are switched off.
#include <functional>

namespace orbelo {
class MeetingRecorder;
}

namespace orbelo::api {

class App;

inline constexpr const char* MEETING_RECORDINGS_DIRNAME = "meeting_recordings";

// The recorder the routes drive; empty: the process's one (made on first use).
void set_meeting_recorder(std::function<MeetingRecorder&()> recorder);

void register_meeting_routes(App& app);

}  // namespace orbelo::api
