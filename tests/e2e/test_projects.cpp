// The scripted projects from the microphone, in the real program under Xvfb with its
// PulseAudio source: a spoken request on the project-router key reaches the project whose
// keywords it holds, the script asks for a number, the model reads it from the words and the
// script runs with it; a meeting is recorded from the same source, once stopped and once left
// running until the program ends, and each file is read back by python3's wave module.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "e2e_rig.hpp"
#include "support/prerequisite.hpp"
#include "support/wait.hpp"

namespace orbelo::test {
namespace {

constexpr const char* KEY_PROJECTS = "ctrl+shift+j";
constexpr const char* PROJECT_ID = "5b0c1d2e-3f4a-4b5c-8d6e-0123456789ab";

#define REQUIRE_RIG()                                          \
    const std::string rig_missing = e2e_missing_requirement(); \
    ORBELO_REQUIRE_PREREQUISITE(rig_missing.empty(), rig_missing);

struct WaveFacts {
    long long frames = -1;
    int rate = 0, channels = 0, width = 0, peak = 0;
    double seconds() const { return rate ? double(frames) / rate : 0.0; }
};

// The file as python3's wave module reads it; frames -1 when it cannot.
WaveFacts python_wave(const std::filesystem::path& file, std::string& error) {
    ProcessOptions o;
    o.argv = {"python3", "-c",
              "import array, sys, wave\n"
              "w = wave.open(sys.argv[1])\n"
              "n = w.getnframes()\n"
              "a = array.array('h', w.readframes(n))\n"
              "print(n, w.getframerate(), w.getnchannels(), w.getsampwidth(), max((abs(x) for x in a), default=0))",
              file.string()};
    WaveFacts f;
    auto r = run_process(o, {}, std::chrono::seconds(20));
    if (!r || r->exit_code != 0) {
        error = r ? r->stderr_text : r.error().message;
        return f;
    }
    std::istringstream in(r->stdout_text);
    in >> f.frames >> f.rate >> f.channels >> f.width >> f.peak;
    return f;
}

std::vector<Json> runs_of(const std::filesystem::path& folder) {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder / "runs", ec)) {
        if (e.path().extension() != ".json") continue;  // the folder's index is no run
        if (auto text = read_file(e.path())) out.push_back(parse_json(*text).value_or(Json()));
    }
    return out;
}

TEST(E2eProjects, SpokenRequestFillsTheNumberTheScriptAsksFor) {
    REQUIRE_RIG();
    Rig::Options options;
    options.project_router_key = KEY_PROJECTS;
    std::string why;
    auto rig = Rig::start(why, options);
    ASSERT_TRUE(rig) << why;
    // The store reads its folder at each request: the project may come after the start.
    const std::filesystem::path folder = rig->data_dir() / "projects" / PROJECT_ID;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_file_atomic(folder / "meta.json", Json{{"id", PROJECT_ID},
                                                             {"name", "Factures"},
                                                             {"script_filename", "script.py"},
                                                             {"routing_keywords", {"facture", "montant"}},
                                                             {"updated_at", "2030-01-01T00:00:00+00:00"}}
                                                            .dump()));
    ASSERT_TRUE(write_file_atomic(folder / "script.py",
                                  "from sdk import field_number\n\n"
                                  "def run(inputs):\n"
                                  "    if 'montant' not in inputs:\n"
                                  "        return {'need_input': {'message': 'Quel montant ?',\n"
                                  "                               'form': [field_number('montant', 'Montant')]}}\n"
                                  "    return {'report': 'Facture de %.2f euros créée' % inputs['montant']}\n"));

    const std::string dictated = "Crée une facture d'un montant de douze euros.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    rig->fake().set_transcription_text(dictated);
    rig->fake().push_chat_text("{\"montant\": 12}");

    const std::size_t from = rig->app().mark();
    ASSERT_TRUE(rig->dictate(KEY_PROJECTS, speech)) << rig->app().output_since(0);
    std::vector<Json> runs;
    test::wait_until([&] { return (runs = runs_of(folder)).size() >= 2; }, std::chrono::seconds(40));
    ASSERT_EQ(runs.size(), 2u) << rig->app().output_since(from);
    std::sort(runs.begin(), runs.end(),
              [](const Json& a, const Json& b) { return a.value("created_at", "") < b.value("created_at", ""); });
    EXPECT_EQ(runs[0]["inputs"], Json::object());
    EXPECT_EQ(runs[1]["inputs"], (Json{{"montant", 12.0}}));
    EXPECT_EQ(runs[1]["result"]["report"], "Facture de 12.00 euros créée");
    // The model was asked for the number from the spoken words.
    bool asked = false;
    for (const auto& r : rig->fake().requests_to("/v1/chat/completions"))
        asked = asked || r.body.find("- montant (Montant)") != std::string::npos;
    EXPECT_TRUE(asked);
}

TEST(E2eMeeting, RecordedFromTheMicrophoneAndReadBackByPythonWave) {
    REQUIRE_RIG();
    std::string why;
    auto rig = Rig::start(why);
    ASSERT_TRUE(rig) << why;
    const Clip speech = speak_french("Début de la réunion : le budget est validé.", rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());

    auto started = rig->api("POST", "/api/meeting/record/start");
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "injoignable");
    EXPECT_EQ((*rig->api("POST", "/api/meeting/record/start"))["ok"], false);  // one at a time
    rig->mic().play(speech);
    auto stopped = rig->api("POST", "/api/meeting/record/stop");
    ASSERT_TRUE(stopped && (*stopped)["path"] == (*started)["path"]) << (stopped ? stopped->dump() : "");
    std::string error;
    WaveFacts stopped_file = python_wave((*stopped)["path"].get<std::string>(), error);
    ASSERT_GE(stopped_file.frames, 0) << error;
    EXPECT_EQ(stopped_file.rate, 16000);
    EXPECT_EQ(stopped_file.channels, 1);
    EXPECT_EQ(stopped_file.width, 2);
    EXPECT_NEAR(stopped_file.seconds(), (*stopped)["duration_s"].get<double>(), 0.06);
    EXPECT_GE(stopped_file.seconds(), speech.seconds() * 0.8);
    EXPECT_GT(stopped_file.peak, 1000);  // the speech, not silence

    // Never stopped: the program's end still leaves a whole, readable file.
    auto second = rig->api("POST", "/api/meeting/record/start");
    ASSERT_TRUE(second && (*second)["ok"] == true);
    rig->mic().play(speech);
    auto status = rig->api("GET", "/api/meeting/record/status");
    ASSERT_TRUE(status);
    const double recorded = (*status)["duration_s"].get<double>();
    rig->app().stop();
    WaveFacts left = python_wave((*second)["path"].get<std::string>(), error);
    ASSERT_GE(left.frames, 0) << error;
    EXPECT_EQ(left.rate, 16000);
    EXPECT_GE(left.seconds(), recorded - 0.05);
    EXPECT_GE(left.seconds(), speech.seconds() * 0.8);
    EXPECT_GT(left.peak, 1000);
}

// The disk fills while a meeting records (its folder on a tmpfs of 64 KiB, in a mount namespace
// of this test's own): the status and the stop say the writing stopped on a full disk, the
// stop's duration is what the file holds, its header counts the frames written (python3's wave
// module reads it whole) and the program logs it.
TEST(E2eMeeting, ADiskThatFillsKeepsWhatWasRecordedAndSaysSo) {
    REQUIRE_RIG();
    std::string no_namespace;
    if (::unshare(CLONE_NEWNS) != 0)
        no_namespace = std::string("unshare: ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        no_namespace = std::string("mount: ") + std::strerror(errno);
    ORBELO_REQUIRE_PREREQUISITE(no_namespace.empty(), "no mount namespace of its own: " + no_namespace);
    std::string why;
    auto rig = Rig::start(why);
    ASSERT_TRUE(rig) << why;
    const std::filesystem::path folder = rig->data_dir() / "meeting_recordings";
    std::filesystem::create_directories(folder);
    // Room for the header and some 2 s of audio (16 kHz, 16-bit).
    ASSERT_EQ(::mount("orbelo-full", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    const Clip speech = speak_french(
        "Début de la réunion. Le budget de l'année prochaine est validé, la date du lancement reste à fixer, "
        "et chacun envoie ses remarques avant vendredi.",
        rig->work_dir());
    ASSERT_GT(speech.seconds(), 4.0);

    const std::size_t from = rig->app().mark();
    auto started = rig->api("POST", "/api/meeting/record/start");
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "injoignable");
    rig->mic().play(speech);
    Json status;
    test::wait_until([&] {
        auto s = rig->api("GET", "/api/meeting/record/status");
        if (s) status = *s;
        return status.contains("warning");
    });
    ASSERT_TRUE(status.contains("warning")) << status.dump();
    EXPECT_NE(status["warning"].get<std::string>().find("le disque est plein"), std::string::npos) << status.dump();
    auto stopped = rig->api("POST", "/api/meeting/record/stop");
    ASSERT_TRUE(stopped && (*stopped)["ok"] == true && (*stopped)["path"] == (*started)["path"])
        << (stopped ? stopped->dump() : "injoignable");
    const std::string warning = stopped->value("warning", "");
    EXPECT_NE(warning.find("le disque est plein"), std::string::npos) << stopped->dump();
    EXPECT_NE(warning.find("sont gardées"), std::string::npos) << stopped->dump();

    const std::filesystem::path file = (*stopped)["path"].get<std::string>();
    std::string error;
    const WaveFacts kept = python_wave(file, error);
    ASSERT_GE(kept.frames, 0) << error;
    EXPECT_GT(kept.frames, 0);
    EXPECT_EQ(std::filesystem::file_size(file), 44u + static_cast<std::uintmax_t>(kept.frames) * 2);
    EXPECT_NEAR(kept.seconds(), (*stopped)["duration_s"].get<double>(), 0.06);
    EXPECT_LT(kept.seconds(), speech.seconds());
    EXPECT_TRUE(rig->app().wait_line("écriture impossible", from)) << rig->app().output_since(from);
}

}  // namespace
}  // namespace orbelo::test
