// Serves one fake outside service on a loopback port for tests written in other languages.
//   orbelo_fake_services mistral|supabase|microsoft [--exit-on-stdin-eof]
// Prints the port on the first line of standard output, then serves until SIGTERM or SIGINT
// (or, with the flag, until standard input closes). The fakes' control routes under /__fake/
// are on; the supabase fake starts with the fixtures below.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_identity.hpp"
#include "fakes/fake_mistral.hpp"
#include "fakes/fake_supabase.hpp"

namespace {

using orbelo::test::FakeMistral;
using orbelo::test::FakeSupabase;
using J = orbelo::test::SupabaseJson;

constexpr const char* TEST_EMAIL = "test@orbelo.dev";
constexpr const char* TEST_PASSWORD = "motdepasse-test";

void seed(FakeSupabase& fake) {
    const std::string user = fake.add_user(TEST_EMAIL, TEST_PASSWORD);
    fake.set_rows("library_templates",
                  J::array({{{"id", "agent-mail"}, {"type", "agent"}, {"version", 3},
                             {"data", {{"name", "Assistant mail"}}}, {"changelog", "v3"},
                             {"platform", "all"}},
                            {{"id", "agent-win"}, {"type", "agent"}, {"version", 1},
                             {"data", {{"name", "Outils Windows"}}}, {"changelog", ""},
                             {"platform", "windows"}},
                            {{"id", "agent-mac"}, {"type", "agent"}, {"version", 2},
                             {"data", {{"name", "Outils Mac"}}}, {"changelog", ""},
                             {"platform", "mac"}}}));
    fake.set_rows("client_assignments",
                  J::array({{{"id", 1}, {"user_id", user}, {"template_id", "agent-mail"},
                             {"pack_name", "Démarrage"}},
                            {{"id", 2}, {"user_id", user}, {"template_id", nullptr},
                             {"pack_name", "Vide"}},
                            {{"id", 3}, {"user_id", "someone-else"}, {"template_id", "agent-win"},
                             {"pack_name", "Autre"}}}));
    fake.set_user_scoped("client_assignments", "user_id");
    fake.add_relation("client_assignments", "library_templates", "template_id", "id");
    fake.set_rows("mcp_catalog", J::array({{{"id", "notion"}, {"name", "Notion"},
                                            {"url", "https://mcp.example.test/notion"}}}));
    fake.set_rows("usage_metrics", J::array());
    fake.set_rpc("get_my_assignments", [](const J&, const std::string& user_id, bool) {
        if (user_id.empty()) return J::array();
        return J::array({{{"template_id", "agent-mail"}}});
    });
    fake.create_bucket("scripts");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "mistral") != 0 && std::strcmp(argv[1], "supabase") != 0 &&
                     std::strcmp(argv[1], "microsoft") != 0)) {
        std::fprintf(stderr, "usage: %s mistral|supabase|microsoft [--exit-on-stdin-eof]\n", argv[0]);
        return 2;
    }
    const bool watch_stdin = argc > 2 && std::strcmp(argv[2], "--exit-on-stdin-eof") == 0;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FakeMistral mistral;
    FakeSupabase supabase;
    orbelo::test::FakeMicrosoftIdentity microsoft;
    int port = 0;
    if (std::strcmp(argv[1], "microsoft") == 0) {
        microsoft.start();
        port = std::stoi(microsoft.url().substr(microsoft.url().rfind(':') + 1));
    } else if (std::strcmp(argv[1], "mistral") == 0) {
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
    std::fflush(stdout);

    if (watch_stdin) {
        std::thread([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    mistral.stop();
    supabase.stop();
    return 0;
}
