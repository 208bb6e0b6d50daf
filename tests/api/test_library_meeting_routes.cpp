// The library review, the projects' library updates and the meeting routes through the whole
// app on a private data directory, the meeting recorder on a microphone the test drives.
#include <atomic>

#include "api/blueprints/meeting.hpp"
#include "api/blueprints/projects_library.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "core/voice/audio_duration.hpp"
#include "core/voice/meeting_recorder.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api::test {
namespace {

// A microphone whose blocks the test pushes; it can refuse to open.
class PushedStream final : public AudioStream {
public:
    // Takes over the sink, so the stream can deliver blocks for as long as it lives.
    explicit PushedStream(AudioBlockSink sink) : sink_(std::move(sink)) {}
    // Hands one block to the sink on the caller's thread. The samples live in a local vector, so
    // the pointer is good only until the call returns and the sink must copy what it keeps.
    void push(std::size_t samples) {
        std::vector<std::int16_t> block(samples, 7);
        sink_(block.data(), block.size(), nullptr, std::chrono::steady_clock::now());
    }
    // Stays true throughout, so the stream never reports itself as stopped.
    bool is_active() override { return true; }
    void close() override {}

private:
    AudioBlockSink sink_;
};

// Puts a recorder and a library under the routes through functions that are called when needed. A
// test can therefore change refuse or library between two requests without building the app again.
class LibraryMeetingRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        recorder =
            std::make_unique<MeetingRecorder>([this](AudioBlockSink sink) -> Result<std::unique_ptr<AudioStream>> {
                // Read at each attempt to open the microphone, so one test can see a start refused
                // and the next one succeed.
                if (refuse) return fail(ErrorKind::unavailable, "Micro indisponible", "busy");
                auto s = std::make_unique<PushedStream>(std::move(sink));
                // The recorder receives the stream and owns it; the fixture keeps a bare pointer
                // to push blocks through. That pointer may be used only while the recorder still
                // holds the stream, so not after a stop.
                stream = s.get();
                return std::unique_ptr<AudioStream>(std::move(s));
            });
        set_meeting_recorder([this]() -> MeetingRecorder& { return *recorder; });
        set_projects_library_data([this] { return library; });
        make_stores();
        build();
    }
    void TearDown() override {
        set_meeting_recorder({});
        set_projects_library_data({});
        // Members are destroyed in reverse order of declaration, so without this reset the
        // recorder would outlive stream and refuse, which its opener uses. The routes lose their
        // access to it first.
        recorder.reset();
        ControlRoutesTest::TearDown();
    }
    std::vector<fs::path> recordings() {
        std::vector<fs::path> out;
        std::error_code ec;
        // With an error code, a folder that does not exist gives an iterator already at its end,
        // so the list is empty and nothing is thrown.
        for (const auto& e : fs::directory_iterator(dir / MEETING_RECORDINGS_DIRNAME, ec)) out.push_back(e.path());
        return out;
    }

    std::unique_ptr<MeetingRecorder> recorder;
    // Atomic because the opener may run on another thread than the test that reads the pointer.
    std::atomic<PushedStream*> stream{nullptr};
    std::atomic<bool> refuse{false};
    // The routes get a copy of its current value at each call.
    Json library = Json::object();
};

TEST_F(LibraryMeetingRoutesTest, AMeetingIsRecordedPausedAndStopped) {
    // A stop with nothing running is not an error: it answers ok with no path and a duration of
    // zero. Pause and resume in the same state answer 409.
    EXPECT_EQ(json_of(call("POST", "/api/meeting/record/stop")),
              (Json{{"ok", true}, {"path", nullptr}, {"duration_s", 0.0}}));
    for (const char* idle : {"/api/meeting/record/pause", "/api/meeting/record/resume"}) {
        auto r = call("POST", idle);
        EXPECT_EQ(r.status, 409) << idle;
        EXPECT_EQ(json_of(r)["error"], "Aucun enregistrement en cours") << idle;
    }
    refuse = true;
    auto refused = call("POST", "/api/meeting/record/start");
    EXPECT_EQ(refused.status, 409);
    // The detail "busy" from the opener stays out of the answer.
    EXPECT_EQ(json_of(refused)["error"], "Micro indisponible : impossible d'ouvrir le microphone");
    EXPECT_TRUE(recordings().empty());  // a microphone that fails leaves no empty file
    refuse = false;

    auto started = call("POST", "/api/meeting/record/start");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string path = json_of(started)["path"];
    EXPECT_EQ(fs::path(path).parent_path(), dir / MEETING_RECORDINGS_DIRNAME);
    const std::string stem = fs::path(path).stem().string();
    // The file name is 32 lower-case hexadecimal digits; npos below means that no other character
    // was found.
    EXPECT_EQ(stem.size(), 32u);
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::path(path).extension(), ".wav");
    auto second = call("POST", "/api/meeting/record/start");  // the first goes on
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(json_of(second)["error"], "Un enregistrement de réunion est déjà en cours");

    // A block may be counted only after push has returned, so the status is polled. Exact
    // comparison works because 1.0 and 1.5 have exact binary values.
    auto wait_for = [&](double seconds) {
        return orbelo::test::wait_until(
            [&] { return json_of(call("GET", "/api/meeting/record/status"))["duration_s"] == seconds; });
    };
    stream.load()->push(16000);
    ASSERT_TRUE(wait_for(1.0));
    auto paused = json_of(call("POST", "/api/meeting/record/pause"));
    EXPECT_EQ(
        paused,
        (Json{{"ok", true}, {"recording", true}, {"paused", true}, {"duration_s", 1.0}, {"duration_warning", false}}));
    stream.load()->push(16000);  // not written while paused
    EXPECT_TRUE(json_of(call("POST", "/api/meeting/record/resume"))["recording"]);
    // At 16000 samples a second this adds half a second to the first one, giving 1.5. Had the
    // block pushed during the pause been kept, the total would be 2.5 and the wait would fail.
    stream.load()->push(8000);
    ASSERT_TRUE(wait_for(1.5));
    auto stopped = json_of(call("POST", "/api/meeting/record/stop"));
    EXPECT_EQ(stopped, (Json{{"ok", true}, {"path", path}, {"duration_s", 1.5}}));
    // Measured from the file's own content, so the finished recording must agree with the duration
    // the route announced.
    EXPECT_DOUBLE_EQ(get_audio_duration(*read_file(path)), 1.5);
    // The last duration stays in the status after the stop; only the recording flag goes back to
    // false.
    EXPECT_EQ(json_of(call("GET", "/api/meeting/record/status")),
              (Json{{"recording", false}, {"paused", false}, {"duration_s", 1.5}, {"duration_warning", false}}));
}

TEST_F(LibraryMeetingRoutesTest, ProjectUpdatesComeFromTheLibrary) {
    workspace::LocalProjectStore store(dir / "projects");
    // The first project is tied to library entry meteo at version 1. The second has no library
    // entry and must not appear among the updates.
    auto installed = store.create_project("Météo", "", "meteo", 1);
    auto own = store.create_project("Perso");
    ASSERT_TRUE(installed && own);
    ASSERT_TRUE(store.install_library_script(installed->id, "def run(i):\n    return {}\n", "ab", 1));
    // The library is still empty here, so even the installed project has no update to offer.
    EXPECT_EQ(json_of(call("GET", "/api/projects/updates")), Json::array());
    library = {
        {"project_library", {{"meteo", {{"version", 3}, {"changelog", "Nouvelles villes"}, {"signature", "cd"}}}}}};
    auto updates = json_of(call("GET", "/api/projects/updates"));
    ASSERT_EQ(updates.size(), 1u);
    // Version 3 in the library against 1 in the project makes the update. The entry has a
    // signature, but signature_valid is null, neither true nor false.
    EXPECT_EQ(updates[0], (Json{{"project_id", installed->id},
                                {"library_id", "meteo"},
                                {"name", "Météo"},
                                {"current_version", 1},
                                {"library_version", 3},
                                {"changelog", "Nouvelles villes"},
                                {"is_modified", false},
                                {"has_signature", true},
                                {"signature_valid", nullptr}}));
    // Saving a script that differs from the installed one is enough to turn is_modified on; the
    // library stays the same.
    ASSERT_TRUE(store.save_script(installed->id, "def run(i):\n    return {'x': 1}\n"));
    EXPECT_TRUE(json_of(call("GET", "/api/projects/updates"))[0]["is_modified"]);
}

TEST_F(LibraryMeetingRoutesTest, LibraryItemsAreDismissedAndRestored) {
    // One character past the limit of 200.
    const std::string long_id(201, 'x');
    const std::string ID_TOO_LONG = "Identifiant de bibliothèque trop long (200 caractères au plus)";
    Json too_many = Json::array();  // one past the limit
    // Runs from id-0 to id-1000, which makes 1001 ids.
    for (int i = 0; i < 1001; ++i) too_many.push_back("id-" + std::to_string(i));
    struct Case {
        const char* target;
        Json body;
        std::string error;
    };
    // Some lists mix the good id correcteur with a bad one. The check after the loop expects
    // redacteur as the only removed id, so a route that stored the good ids before reaching the
    // bad one would fail there.
    for (const auto& c : std::vector<Case>{
             {"/api/library-review/apply", {{"library_ids", {"a", 3}}}, "library_ids doit etre une liste de strings"},
             {"/api/library-review/apply", {{"group_additions", "x"}}, "group_additions doit etre une liste"},
             {"/api/library-review/dismiss", {{"library_ids", "a"}}, "library_ids doit etre une liste de strings"},
             {"/api/library-review/restore", {{"library_id", ""}}, "library_id requis"},
             {"/api/library-review/restore", {{"library_id", 5}}, "library_id requis"},
             {"/api/library-review/restore", {{"library_id", long_id}}, ID_TOO_LONG},
             {"/api/library-review/dismiss", Json::array({"redacteur"}), "Corps JSON invalide"},
             // Nothing is marked when one id of the list is refused.
             {"/api/library-review/dismiss", {{"library_ids", {"correcteur", long_id}}}, ID_TOO_LONG},
             {"/api/library-review/dismiss",
              {{"library_ids", {"correcteur", "a\nb"}}},
              "Identifiant de bibliothèque invalide : caractère de contrôle"},
             {"/api/library-review/dismiss",
              {{"library_ids", too_many}},
              "Trop d'identifiants de bibliothèque (1000 au plus)"},
             {"/api/library-review/apply", {{"library_ids", {long_id}}}, ID_TOO_LONG},
             {"/api/library-review/apply",
              {{"group_additions", Json(1001, Json::object())}},
              "Trop d'ajouts de groupe (1000 au plus)"}}) {
        auto r = send("POST", c.target, c.body);
        // The body is cut to 80 characters because some rows hold more than a thousand items.
        EXPECT_EQ(r.status, 400) << c.target << " " << c.body.dump().substr(0, 80);
        EXPECT_EQ(json_of(r)["error"], c.error) << c.target;
    }
    // The empty id is echoed in the answer but not stored: the settings hold redacteur alone.
    auto dismissed = json_of(send("POST", "/api/library-review/dismiss", {{"library_ids", {"", "redacteur"}}}));
    EXPECT_EQ(dismissed, (Json{{"ok", true}, {"dismissed", {"", "redacteur"}}}));
    EXPECT_EQ(settings->removed_library_ids(), std::vector<std::string>{"redacteur"});
    EXPECT_EQ(json_of(send("POST", "/api/library-review/restore", {{"library_id", "redacteur"}}))["restored"], true);
    // The id was already restored, so the second call changes nothing and says so with false, not
    // with an error.
    EXPECT_EQ(json_of(send("POST", "/api/library-review/restore", {{"library_id", "redacteur"}}))["restored"], false);
    auto applied = json_of(send("POST", "/api/library-review/apply", Json::object()));
    EXPECT_EQ(applied, (Json{{"ok", true},
                             {"installed_agents", Json::array()},
                             {"installed_groups", Json::array()},
                             {"errors", Json::array()}}));
    auto scan = json_of(call("GET", "/api/library-review"));
    ASSERT_TRUE(scan.contains("count"));
    // What the scan finds is not fixed here, only that the count is the sum of its three lists.
    EXPECT_EQ(scan["count"],
              scan["new_items"].size() + scan["group_additions"].size() + scan["update_conflicts"].size());
}

}  // namespace
}  // namespace orbelo::api::test
