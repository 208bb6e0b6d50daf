// Serves one fake outside service on a loopback port for tests written in other languages.
//   orbelo_fake_services mistral|supabase|gmail|graph|microsoft [--exit-on-stdin-eof]
// Prints the port on the first line of standard output, then serves until SIGTERM or SIGINT
// (or, with the flag, until standard input closes). The fakes' control routes under /__fake/
// are on; the supabase, Gmail and Graph fakes start with the fixtures below.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_gmail.hpp"
#include "fakes/fake_identity.hpp"
#include "fakes/fake_graph.hpp"
#include "fakes/fake_mistral.hpp"
#include "fakes/fake_supabase.hpp"

namespace {

using orbelo::test::FakeMistral;
using orbelo::test::FakeSupabase;
using J = orbelo::test::SupabaseJson;

// seed() registers this account, and the password grant compares both strings exactly, so a test
// must send these literals to sign in.
constexpr const char* TEST_EMAIL = "test@orbelo.dev";
constexpr const char* TEST_PASSWORD = "motdepasse-test";

// The user is added first because the id it returns goes into the client_assignments rows below.
void seed(FakeSupabase& fake) {
    const std::string user = fake.add_user(TEST_EMAIL, TEST_PASSWORD);
    fake.set_rows("library_templates", J::array({{{"id", "agent-mail"},
                                                  {"type", "agent"},
                                                  {"version", 3},
                                                  {"data", {{"name", "Assistant mail"}}},
                                                  {"changelog", "v3"},
                                                  {"platform", "all"}},
                                                 {{"id", "agent-win"},
                                                  {"type", "agent"},
                                                  {"version", 1},
                                                  {"data", {{"name", "Outils Windows"}}},
                                                  {"changelog", ""},
                                                  {"platform", "windows"}},
                                                 {{"id", "agent-mac"},
                                                  {"type", "agent"},
                                                  {"version", 2},
                                                  {"data", {{"name", "Outils Mac"}}},
                                                  {"changelog", ""},
                                                  {"platform", "mac"}}}));
    // Row 1 embeds a template, row 2 has a null template_id and so embeds null, and row 3 belongs
    // to another user.
    fake.set_rows(
        "client_assignments",
        J::array({{{"id", 1}, {"user_id", user}, {"template_id", "agent-mail"}, {"pack_name", "Démarrage"}},
                  {{"id", 2}, {"user_id", user}, {"template_id", nullptr}, {"pack_name", "Vide"}},
                  {{"id", 3}, {"user_id", "someone-else"}, {"template_id", "agent-win"}, {"pack_name", "Autre"}}}));
    // With this scope a signed-in test user gets rows 1 and 2, an anonymous caller gets none and
    // the service key gets all three.
    fake.set_user_scoped("client_assignments", "user_id");
    fake.add_relation("client_assignments", "library_templates", "template_id", "id");
    fake.set_rows("mcp_catalog",
                  J::array({{{"id", "notion"}, {"name", "Notion"}, {"url", "https://mcp.example.test/notion"}}}));
    // An empty table still counts as known, so a query returns [] instead of a 404.
    fake.set_rows("usage_metrics", J::array());
    // user_id is empty for anonymous and service-key callers, and they get an empty list.
    fake.set_rpc("get_my_assignments", [](const J&, const std::string& user_id, bool) {
        if (user_id.empty()) return J::array();
        return J::array({{{"template_id", "agent-mail"}}});
    });
    // Uploads over HTTP answer 404 unless the bucket already exists.
    fake.create_bucket("scripts");
}

// Epoch milliseconds for a moment before now: ms_ago(30) is the current time minus 1,800,000.
long long ms_ago(int minutes) {
    using namespace std::chrono;
    return duration_cast<milliseconds>((system_clock::now() - std::chrono::minutes(minutes)).time_since_epoch())
        .count();
}

// Seeds an unread mail, a newsletter and one calendar event.
void seed(orbelo::test::FakeGmail& fake) {
    using M = orbelo::test::FakeGmail::Message;
    M m1;
    m1.id = "m1";
    m1.thread_id = "t1";
    m1.labels = {"INBOX", "UNREAD"};
    m1.internal_date_ms = ms_ago(30);
    m1.headers = {{"From", "Marie Dupont <marie@exemple.fr>"},
                  {"To", "moi@orbelo.dev"},
                  {"Subject", "Dossier bloqué"},
                  {"Message-ID", "<m1@exemple.fr>"}};
    m1.snippet = "Le dossier est bloqué";
    m1.payload_body = {{"mimeType", "text/plain"},
                       {"body", {{"data", orbelo::test::FakeGmail::b64url("Le dossier est bloqué.")}}}};
    fake.add_message(m1);
    // The copy keeps labels, date, snippet and body. The headers are replaced as a whole, so m2
    // has no To or Message-ID.
    M m2 = m1;
    m2.id = "m2";
    m2.thread_id = "t2";
    m2.headers = {{"From", "Shop <news@shop.fr>"}, {"Subject", "Soldes"}, {"List-Unsubscribe", "<mailto:u@shop.fr>"}};
    fake.add_message(m2);
    fake.add_event({{"id", "e1"},
                    {"summary", "Dentiste"},
                    {"start", {{"dateTime", "2026-06-06T14:00:00+02:00"}}},
                    {"end", {{"dateTime", "2026-06-06T14:30:00+02:00"}}}});
}

// Unlike the Gmail seed, the dates here are fixed strings and do not follow the clock.
void seed(orbelo::test::FakeGraph& fake) {
    orbelo::test::FakeGraph::Message m1;
    m1.id = "AAMkAD=m1";
    m1.conversation_id = "c1";
    m1.subject = "Dossier bloqué";
    m1.from_name = "Marie Dupont";
    m1.from_address = "marie@exemple.fr";
    m1.to = {"moi@orbelo.dev"};
    m1.received = "2026-12-15T09:30:00Z";
    m1.body = "Le dossier est bloqué.";
    m1.preview = "Le dossier est bloqué.";
    m1.headers = {{"X-Mailer", "Outlook"}};
    fake.add_message(m1);
    // Copying m1 keeps conversation_id, so m1, m2 and s1 all share conversation c1.
    auto m2 = m1;
    m2.id = "m2";
    m2.subject = "Point hebdo";
    m2.is_read = true;
    fake.add_message(m2);
    auto s1 = m1;
    s1.id = "s1";
    s1.folder = "sentitems";
    s1.to = {"marie@exemple.fr"};
    fake.add_message(s1);
    // Same instant as the Gmail event: 14:00+02:00 is 12:00 UTC, given here as a time without
    // offset plus a separate timeZone.
    fake.add_event({{"id", "e1"},
                    {"subject", "Dentiste"},
                    {"isAllDay", false},
                    {"start", {{"dateTime", "2026-06-06T12:00:00.0000000"}, {"timeZone", "UTC"}}},
                    {"location", {{"displayName", "Lyon"}}},
                    {"attendees", nlohmann::json::array()}});
}

}  // namespace

// Returns 2 for a missing or unknown service name and 0 after a stop signal.
int main(int argc, char** argv) {
    const std::string kind = argc < 2 ? "" : argv[1];
    if (kind != "mistral" && kind != "supabase" && kind != "gmail" && kind != "graph" && kind != "microsoft") {
        std::fprintf(stderr, "usage: %s mistral|supabase|gmail|graph|microsoft [--exit-on-stdin-eof]\n", argv[0]);
        return 2;
    }
    // The flag is recognised only as the second argument, after the service name.
    const bool watch_stdin = argc > 2 && std::strcmp(argv[2], "--exit-on-stdin-eof") == 0;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Must run before any thread starts, because threads inherit this mask. An unblocked server
    // thread could take SIGTERM with its default action and end the process before sigwait sees
    // it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up mid-reply then causes a write error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    // All the fakes are constructed, but only the chosen one is started.
    FakeMistral mistral;
    FakeSupabase supabase;
    orbelo::test::FakeGmail gmail;
    orbelo::test::FakeGraph graph;
    orbelo::test::FakeMicrosoftIdentity microsoft;
    int port = 0;
    if (kind == "microsoft") {
        microsoft.start();
        // Takes the digits after the last colon, because the first colon belongs to the scheme.
        port = std::stoi(microsoft.url().substr(microsoft.url().rfind(':') + 1));
    } else if (kind == "gmail") {
        // Seeding comes before start() so that the first request already finds the fixtures.
        seed(gmail);
        gmail.start();
        port = gmail.port();
    } else if (kind == "graph") {
        seed(graph);
        graph.start();
        port = graph.port();
    } else if (kind == "mistral") {
        mistral.enable_control_routes();
        mistral.start();
        port = mistral.port();
    } else {
        seed(supabase);
        supabase.enable_control_routes();
        supabase.start();
        port = supabase.port();
    }
    std::printf("%d\n", port);
    // Standard output is block-buffered on a pipe, so without the flush the parent would wait for
    // the port forever.
    std::fflush(stdout);

    if (watch_stdin) {
        // Discards input until read() returns 0 or an error, then signals the process itself.
        // SIGTERM is blocked in every thread, so it stays pending until sigwait takes it.
        std::thread([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // These calls also reach fakes that were never started, so stop() has to accept that.
    mistral.stop();
    supabase.stop();
    gmail.stop();
    graph.stop();
    return 0;
}
