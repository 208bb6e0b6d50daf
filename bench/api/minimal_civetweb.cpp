// The reference of the API throughput bench: CivetWeb alone answering GET /api/auth/status with
// the local-mode JSON (or another path with the body of a file), in one write, with the
// server's listening options.
//
//     bench_minimal_civetweb <port> <threads> [<path> <body file>]
#include <civetweb.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string body = "{\"configured\":false,\"authenticated\":false,\"mode\":\"local\"}\n";

int on_status(mg_connection* conn, void*) {
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body;
    mg_write(conn, reply.data(), reply.size());
    return 200;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <threads>\n", argv[0]);
        return 2;
    }
    std::string path = "/api/auth/status";
    if (argc >= 5) {
        path = argv[3];
        std::ifstream in(argv[4], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        body = text.str();
    }
    std::string listen = std::string("127.0.0.1:") + argv[1];
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", argv[2],
                             "enable_keep_alive", "yes", "keep_alive_timeout_ms", "5000",
                             "tcp_nodelay", "1", nullptr};
    mg_init_library(0);
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    if (!ctx) return 1;
    mg_set_request_handler(ctx, path.c_str(), on_status, nullptr);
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
