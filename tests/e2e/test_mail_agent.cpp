// A mail agent end to end: the real executable under Xvfb, the agent's own key, French
// speech, the built-in Gmail connector against the fake Gmail API with a stored sign-in
// token. A digest request is answered with no model call and shown in the capsule's card; a
// draft request makes the fake model call the connector, and the draft is confirmed in the
// program's own choice dialog.
#include <gtest/gtest.h>

#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "e2e_rig.hpp"
#include "support/prerequisite.hpp"
#include "fakes/fake_gmail.hpp"

namespace orbelo::test {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* KEY_MAIL = "ctrl+shift+k";
constexpr int CAPSULE_CARD_WIDTH = 600;

std::string run_text(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.argv = argv;
    auto r = run_process(o, {}, std::chrono::seconds(10));
    return r && r->exit_code == 0 ? r->stdout_text : std::string();
}

// The program's visible windows (the capsule and the choice dialog are titled "Orbelo").
std::vector<std::string> orbelo_windows() {
    std::vector<std::string> ids;
    std::string out = run_text({"xdotool", "search", "--onlyvisible", "--name", "^Orbelo$"});
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        if (end > pos) ids.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return ids;
}

int window_width(const std::string& id) {
    const std::string out = run_text({"xdotool", "getwindowgeometry", "--shell", id});
    auto pos = out.find("WIDTH=");
    return pos == std::string::npos ? 0 : std::atoi(out.c_str() + pos + 6);
}

FakeGmail::Message inbox_message(const std::string& id, const std::string& from, const std::string& subject) {
    FakeGmail::Message m;
    m.id = id;
    m.thread_id = "t-" + id;
    m.labels = {"INBOX", "UNREAD"};
    m.internal_date_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>((Clock::now() - std::chrono::hours(2)).time_since_epoch())
            .count();
    m.headers = {{"From", from}, {"To", "moi@orbelo.dev"}, {"Subject", subject}, {"List-Id", "<liste.x.fr>"}};
    m.snippet = subject;
    return m;
}

TEST(E2eMailAgent, DigestWithoutModelThenDraftConfirmedInTheDialog) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    FakeGmail gmail;
    gmail.start();
    gmail.add_message(inbox_message("m1", "Shop <news@shop.fr>", "Soldes d'hiver"));
    gmail.add_message(inbox_message("m2", "Lettre <lettre@journal.fr>", "La lettre du jour"));

    Rig::Options options;
    Json mail = rig_agent("courrier", "Courrier", KEY_MAIL, "fast");
    mail["mcps"] = Json::array({"orbelo-gmail"});
    mail["output_mode"] = "capsule";
    mail["write_mode"] = "ask";
    mail["max_writes"] = 1;
    options.extra_agents = {mail};
    options.mcps_yaml =
        dump_yaml(Json{{"mcps", Json::array({Json{{"id", "orbelo-gmail"},
                                                  {"name", "Gmail"},
                                                  {"enabled", true},
                                                  {"builtin", false},
                                                  {"source", "library"},
                                                  {"auth_type", "oauth_google"},
                                                  {"categories", Json::array({"email", "calendar"})}}})}});
    options.env = {{"ORBELO_GMAIL_BASE_URL", gmail.url()}, {"ORBELO_GOOGLE_CALENDAR_BASE_URL", gmail.url()}};
    std::string why;
    auto rig = Rig::start(why, options);
    ASSERT_TRUE(rig) << why;
    // The Google sign-in the program finds in its home directory.
    const auto credentials = rig->home_dir() / ".google_workspace_mcp" / "credentials";
    std::filesystem::create_directories(credentials);
    ASSERT_TRUE(write_file_atomic(
        credentials / "moi@orbelo.dev.json",
        Json{{"token", FAKE_GOOGLE_TOKEN}, {"expiry", iso_utc(Clock::now() + std::chrono::hours(2))}}.dump()));

    // 1. The digest: served by the connector alone, shown in the capsule's card.
    const std::string digest = "Résumé de mes mails de la semaine.";
    const std::string digest_answer =
        "2 messages non lus cette semaine. Rien d'important — 2 newsletters ou pubs ecartees.";
    rig->fake().set_transcription_text(digest);
    const Clip first = speak_french(digest, rig->work_dir());
    ASSERT_FALSE(first.samples.empty());
    ASSERT_TRUE(rig->dictate(KEY_MAIL, first)) << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    Json entry = rig->history().back();
    EXPECT_EQ(entry.value("mode", ""), "courrier");
    EXPECT_EQ(entry.value("output_text", ""), digest_answer);
    EXPECT_TRUE(entry.value("success", false));
    EXPECT_TRUE(rig->fake().requests_to("/v1/chat/completions").empty());
    std::string capsule;
    EXPECT_TRUE(e2e_wait([&] {
        for (const auto& id : orbelo_windows())
            if (window_width(id) == CAPSULE_CARD_WIDTH) capsule = id;
        return !capsule.empty();
    })) << "no capsule card on screen";
    bool listed = false;
    for (const auto& r : gmail.requests())
        listed =
            listed || (r.path == "/gmail/v1/users/me/messages" && r.query.count("q") &&
                       r.query.at("q") == "is:unread in:inbox -category:promotions -category:social newer_than:7d");
    EXPECT_TRUE(listed);

    // 2. A draft: the model calls the connector, the user confirms in the choice dialog.
    const std::set<std::string> before = [] {
        auto ids = orbelo_windows();
        return std::set<std::string>(ids.begin(), ids.end());
    }();
    const std::string request = "Rédige un brouillon à marie@exemple.fr pour dire que c'est d'accord.";
    rig->fake().set_transcription_text(request);
    rig->fake().push_chat_tool_call(
        "connector_gmail",
        FakeJson{{"action", "creer_brouillon"},
                 {"params",
                  {{"to", "marie@exemple.fr"}, {"subject", "Accord"}, {"body", "Bonjour Marie,\nc'est d'accord.\n"}}}},
        "call_draft");
    const Clip second = speak_french(request, rig->work_dir());
    ASSERT_FALSE(second.samples.empty());
    ASSERT_TRUE(rig->dictate(KEY_MAIL, second)) << rig->app().output_since(0);
    std::string dialog;
    ASSERT_TRUE(e2e_wait([&] {
        for (const auto& id : orbelo_windows())
            if (!before.count(id) && id != capsule) dialog = id;
        return !dialog.empty();
    })) << "no choice dialog\n"
        << rig->app().output_since(0);
    EXPECT_TRUE(gmail.drafts().empty()) << "written before the confirmation";
    run_text({"xdotool", "windowfocus", "--sync", dialog});
    // Not `key --window`: xdotool presses through XTEST while the window has the focus and
    // sends the release as an event once the window has closed, so the server keeps the key
    // down and repeats it into the next window.
    run_text({"xdotool", "key", "Return"});

    ASSERT_TRUE(rig->wait_history(2)) << rig->app().output_since(0);
    entry = rig->history().back();
    EXPECT_EQ(entry.value("output_text", ""),
              "Brouillon cree pour marie@exemple.fr — sujet : Accord. Vous pouvez le relire avant d'envoyer.");
    ASSERT_EQ(gmail.drafts().size(), 1u);
    EXPECT_FALSE(gmail.drafts()[0]["message"]["raw"].get<std::string>().empty());
    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_NE(chats[0].body.find("\"connector_gmail\""), std::string::npos);
    EXPECT_NE(chats[0].body.find("\"stream\":true"), std::string::npos);
}

}  // namespace
}  // namespace orbelo::test
