// The chat's own latency: from the moment the model hands its first chunk to the engine to the
// moment the first server-sent event of the turn reaches a client socket, through the real
// server, route, stream cap, engine and store. The model is a scripted in-process stream so
// that only our side is measured. Median over the turns, one new conversation per turn.
//
//   bench_chat_first_event [turns=200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/blueprints/chat.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace orbelo;
namespace chat = orbelo::workspace::chat;

namespace {

// When the scripted model gave its first chunk of the current turn, 0 meaning not yet. It is
// written while main is blocked reading the socket, hence from another thread, which is why it is
// atomic.
std::atomic<long long> first_chunk_ns{0};

// Both ends of the latency are read from this one steady clock in the same process. Its starting
// point is arbitrary, so only differences between two values have a meaning.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Offers an empty tool list, so the turns consist of the model's text alone and no tool time
// enters the latency.
struct NoTools : chat::AgentDelegatorProtocol {
    std::vector<ToolSchema> available_tools(const std::optional<workspace::Project>&) override { return {}; }
    ToolResult execute(const std::string&, const Json&, const std::optional<workspace::Project>&) override {
        return {};
    }
    bool is_write_tool(const std::string&, const std::optional<workspace::Project>&) override { return false; }
    std::optional<std::string> confirm_preview(const std::string&, const Json&,
                                               const std::optional<workspace::Project>&) override {
        return std::nullopt;
    }
};

// Sends the request and gives the time at which the first "data: " arrived (0 on failure).
long long post_and_wait_first_event(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    int one = 1;
    // Turns off Nagle's algorithm on the client's socket, so that the request is not held back to
    // be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    // A partial send counts as a failure, since the server would wait for the rest of the
    // announced body.
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    std::string got;
    long long first = 0;
    char buf[8192];
    // Everything received is kept in got because a marker may be split over two reads. The loop
    // goes on after the first event until the empty chunk that ends a chunked response, or until
    // the connection closes, so a turn's response is read to its end before the next turn starts.
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // The head's Content-Security-Policy names "data:" too: look only past the head.
        const auto head_end = got.find("\r\n\r\n");
        if (!first && head_end != std::string::npos && got.find("data: ", head_end) != std::string::npos)
            first = now_ns();
        if (got.find("\r\n0\r\n\r\n") != std::string::npos) break;
    }
    close(fd);
    return first;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const fs::path dir = fs::temp_directory_path() / ("orbelo-bench-chat-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Set before the store and the server exist, so that they see these values, and before the
    // server's threads start, because changing the environment while another thread reads it is a
    // data race.
    setenv("ORBELO_DATA_DIR", dir.c_str(), 1);
    setenv("SUPABASE_URL", "", 1);
    setenv("SUPABASE_ANON_KEY", "", 1);

    auto store = std::make_shared<chat::LocalChatStore>(dir / "chat");
    api::ChatRouteServices services;
    // Hands out the same store on each call, so the route finds the conversations that main
    // creates directly in it.
    services.store = [store] { return store; };
    services.delegator = [] { return std::make_shared<NoTools>(); };
    services.engine.stream = [](const std::vector<LLMMessage>&, const LLMProvider::StreamOptions&,
                                const StreamSink& sink) -> Status {
        // compare_exchange_strong stores the time only while the value is still 0, so a second
        // call of the stream within a turn would not move it. On failure it overwrites expected,
        // which is therefore a fresh local. The time is taken before the first sink call, so the
        // cost of that call is part of the latency.
        long long expected = 0;
        first_chunk_ns.compare_exchange_strong(expected, now_ns());
        sink({{"type", "text"}, {"delta", "Bonjour, voici la reponse."}});
        sink({{"type", "usage"}, {"prompt_tokens", 10}, {"completion_tokens", 5}, {"model", "bench"}});
        sink({{"type", "done"}});
        return {};
    };
    services.engine.save_artifact = [](const std::string&, const std::string&, const std::string&, const std::string&) {
        return std::optional<std::string>();
    };
    services.engine.usage = [](const Json&) {};
    api::set_chat_route_services(services);

    api::ServerConfig config;
    config.data_dir = dir;
    config.web_root = dir;
    config.local_token = random_hex_token(32);
    api::LocalServer server(config);
    // The first port to try depends on the process id, from 18000 to 37999: process 12345 gives
    // 30345. The requests go to the port that start returns.
    auto port = server.start(18000 + getpid() % 20000, 50);
    if (!port) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }

    std::vector<double> latencies_us;
    const std::string body = R"({"content": "Bonjour"})";
    for (int i = 0; i < turns; ++i) {
        auto conv = store->create_conversation("Bench");
        if (!conv) return 1;
        const std::string request = "POST /api/chat/conversations/" + conv->id +
                                    "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "X-Orbelo-Token: " +
                                    config.local_token + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        // Has to be cleared before the request leaves; otherwise the exchange in the stream would
        // keep the previous turn's time.
        first_chunk_ns = 0;
        const long long sent = now_ns();
        const long long seen = post_and_wait_first_event(*port, request);
        if (!seen || !first_chunk_ns) {
            std::fprintf(stderr, "turn %d gave no event\n", i);
            return 1;
        }
        // With BENCH_DEBUG set, the first five turns are split into two times since the request:
        // up to the model's chunk and up to the event's arrival. Only the difference between them
        // goes into the statistics.
        if (std::getenv("BENCH_DEBUG") && i < 5)
            std::fprintf(stderr, "chunk +%lld us, seen +%lld us\n", (first_chunk_ns.load() - sent) / 1000,
                         (seen - sent) / 1000);
        latencies_us.push_back(static_cast<double>(seen - first_chunk_ns.load()) / 1000.0);
    }
    // Stopped before the directory is removed, so that the server is no longer using the files in
    // it. A failed removal only sets ec and does not change the result.
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::sort(latencies_us.begin(), latencies_us.end());
    const double median = latencies_us[latencies_us.size() / 2];
    // For 200 turns this is index 180, so 180 values lie at or below it. The index stays under the
    // size for any count, and is 0 for a single turn.
    const double p90 = latencies_us[latencies_us.size() * 9 / 10];
    std::printf(
        "turns=%d first chunk -> first SSE event on the socket: median %.1f us, p90 %.1f us "
        "(target 1000 us, ratio %.3f)\n",
        turns, median, p90, median / 1000.0);
    return 0;
}
