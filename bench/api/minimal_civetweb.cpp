// The reference of the API throughput bench: CivetWeb alone answering GET /api/auth/status with
// the local-mode JSON (or other paths, each with the body of a file), in one write, with the
// server's listening options.
//
//     bench_minimal_civetweb <port> <threads> [<path> <body file>]...
#include <civetweb.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string reply_of(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The whole answer of one path, made before the server starts.
int on_path(mg_connection* conn, void* reply) {
    const auto* text = static_cast<const std::string*>(reply);
    mg_write(conn, text->data(), text->size());
    return 200;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <threads>\n", argv[0]);
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> routes;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        routes.emplace_back(argv[i], reply_of(text.str()));
    }
    if (routes.empty())
        routes.emplace_back("/api/auth/status",
                            reply_of("{\"configured\":false,\"authenticated\":false,\"mode\":\"local\"}\n"));
    std::string listen = std::string("127.0.0.1:") + argv[1];
    const char* options[] = {"listening_ports",
                             listen.c_str(),
                             "num_threads",
                             argv[2],
                             "enable_keep_alive",
                             "yes",
                             "keep_alive_timeout_ms",
                             "5000",
                             "tcp_nodelay",
                             "1",
                             "listen_backlog",
                             "4096",
                             nullptr};
    mg_init_library(0);
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    if (!ctx) return 1;
    for (auto& [path, reply] : routes) mg_set_request_handler(ctx, path.c_str(), on_path, &reply);
    std::printf("ready\n");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    mg_stop(ctx);
    return 0;
}
