// The server under peers of the network: what they may hold of it, heads and bodies that never
// end, the static files they may read, and the guard over every route. Each case runs in a
// network namespace of its own, where the peer is a second address of the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "api/connection_gate.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "support/net_namespace.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orbelo::test::raw_http;

// A TCP connection to addr:port from bind_addr; -1 when it failed.
int connect_from(const std::string& bind_addr, const std::string& addr, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, bind_addr.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the server has closed fd (end of stream or reset), without waiting.
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Waits (bounded) until at least `want` of fds are closed by the server; returns how many are.
int wait_closed(const std::vector<int>& fds, int want) {
    std::vector<bool> closed(fds.size(), false);
    int count = 0;
    orbelo::test::wait_until(
        [&] {
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (!closed[i] && closed_by_server(fds[i])) {
                    closed[i] = true;
                    ++count;
                }
            return count >= want;
        },
        orbelo::test::WAIT_BOUND);
    return count;
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) ::close(fd);
    }
};

class NetworkPeers : public ::testing::Test {
protected:
    void start(ServerConfig tweak = {}) {
        if (lan.empty()) {
            std::string why;
            lan = orbelo::test::enter_network_namespace(why);
            ORBELO_REQUIRE_PREREQUISITE(!lan.empty(), why);
        }
        web.write("static/app.css", "body{}");
        web.write("secret.txt", "SECRET-OUTSIDE-STATIC");
        ServerConfig config = std::move(tweak);
        config.data_dir = data.path();
        config.web_root = web.path();
        token = random_hex_token(32);
        config.local_token = token;
        config.listen_all_interfaces = true;
        server = std::make_unique<LocalServer>(config);
        auto chosen = server->start(orbelo::test::free_loopback_port(), orbelo::test::FREE_PORT_TRIES);
        ASSERT_TRUE(chosen);
        port = *chosen;
        // A network-reachable route that reads its body, as a webhook does.
        server->app()->router().post("/api/webhooks/<id>", [this](Request& r) {
            ++reached;
            return Response::json({{"ok", true}, {"size", r.body.size()}});
        });
    }

    std::string lan_head(const std::string& method, const std::string& path) const {
        return method + " " + path + " HTTP/1.1\r\nHost: " + lan + ":" + std::to_string(port) + "\r\n";
    }

    // One loopback GET /api/auth/status: its latency, or nothing when it was not answered 200.
    std::optional<Clock::duration> loopback_status() const {
        auto t0 = Clock::now();
        auto reply = raw_http("127.0.0.1", port,
                              "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        if (!reply || reply->status != 200) return std::nullopt;
        return Clock::now() - t0;
    }

    orbelo::test::TempDir data, web;
    std::string lan, token;
    std::unique_ptr<LocalServer> server;
    int port = 0;
    std::atomic<int> reached{0};
};

TEST_F(NetworkPeers, LoopbackIsServedWhileTheNetworkHoldsIdleAndTricklingConnections) {
    // Short form; ORBELO_FULL_STARVATION_CHECK=1 runs 1,000 idle, 50 trickling, one minute.
    const bool full = std::getenv("ORBELO_FULL_STARVATION_CHECK") != nullptr;
    const int idle = full ? 1000 : 200;
    const int trickling = full ? 50 : 20;
    const auto check_for = full ? 60s : 3s;
    start();
    if (lan.empty()) return;

    Fds held;
    for (int i = 0; i < idle; ++i) {
        int fd = connect_from(lan, lan, port);
        ASSERT_GE(fd, 0) << "connection " << i;
        held.fds.push_back(fd);
    }
    Fds trickles;
    for (int i = 0; i < trickling; ++i) {
        int fd = connect_from(lan, lan, port);
        ASSERT_GE(fd, 0);
        send_all(fd, lan_head("POST", "/api/webhooks/t" + std::to_string(i)) +
                         "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
        trickles.fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            for (int fd : trickles.fds) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);  // the peer's pace
        }
    });

    // All but one address's share is closed at once.
    std::vector<int> all = held.fds;
    all.insert(all.end(), trickles.fds.begin(), trickles.fds.end());
    const int want_closed = idle + trickling - NETWORK_CONNECTIONS_PER_ADDRESS;
    EXPECT_GE(wait_closed(all, want_closed), want_closed);

    std::vector<Clock::duration> answers;
    const auto until = Clock::now() + check_for;
    while (Clock::now() < until) {
        auto took = loopback_status();
        ASSERT_TRUE(took) << "after " << answers.size() << " answers";
        answers.push_back(*took);
    }
    stop = true;
    trickler.join();
    ASSERT_FALSE(answers.empty());
    // A loopback request made to wait for a held connection to be cut takes IDLE_BEFORE_CUT at
    // least. A busy machine may delay a few answers as much, never the typical one.
    std::sort(answers.begin(), answers.end());
    const Clock::duration typical = answers[answers.size() / 2], worst = answers.back();
    EXPECT_LT(typical, orbelo::test::scaled(IDLE_BEFORE_CUT)) << answers.size() << " answers";
    const int answered = static_cast<int>(answers.size());
    EXPECT_EQ(reached, 0);  // no trickled body was handed on
    RecordProperty("loopback_answers", answered);
    RecordProperty("worst_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
}

TEST_F(NetworkPeers, ConnectionsBeyondTheCapsAreClosedAtOnce) {
    struct Case {
        const char* name;
        ConnectionLimits limits;
        int kept;
    } cases[] = {
        {"per address", {2, 100}, 2},
        {"in total", {100, 3}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config;
        config.network_limits = c.limits;
        start(config);
        if (lan.empty()) return;
        Fds fds;
        for (int i = 0; i < 10; ++i) fds.fds.push_back(connect_from(lan, lan, port));
        EXPECT_EQ(wait_closed(fds.fds, 10 - c.kept), 10 - c.kept);
        // Closing them frees their places.
        for (int fd : fds.fds) ::close(fd);
        fds.fds.clear();
        // Once the server has closed its side of them.
        EXPECT_TRUE(orbelo::test::wait_until([&] {
            auto reply = raw_http(lan, port, lan_head("GET", "/static/app.css") + "Connection: close\r\n\r\n", lan);
            return reply && reply->status == 200;
        }));
        // Loopback has no cap.
        Fds local;
        for (int i = 0; i < 10; ++i) local.fds.push_back(connect_from("127.0.0.1", "127.0.0.1", port));
        EXPECT_TRUE(loopback_status());
        server.reset();
    }
}

TEST_F(NetworkPeers, HeadsAndBodiesThatNeverEndAreCut) {
    ServerConfig config;
    config.request_timeout_ms = 300;
    config.body_deadline_ms = 600;
    start(config);
    if (lan.empty()) return;
    // Trickled a byte every 50 ms, the head and the body would take ten seconds each.
    const std::string rest =
        "Content-Type: application/json\r\nContent-Length: 200\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    const std::string head = lan_head("POST", "/api/webhooks/slow") + rest;
    const std::string local_head = "POST /api/webhooks/slow HTTP/1.1\r\nHost: localhost\r\n" + rest;
    struct Case {
        const char* name;
        std::string from;
        std::string sent_at_once;
        std::string trickled;
        int status;  // of the reply, 0 for a close without one
    } cases[] = {
        {"head", lan, "", head, 0},
        {"body", lan, head, std::string(200, ' '), 400},
        // Loopback peers get the same deadline for their bodies.
        {"body from loopback", "127.0.0.1", local_head, std::string(200, ' '), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from(c.from, c.from, port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent_at_once));
        std::string reply;
        bool cut = false;
        for (char ch : c.trickled) {
            if (!send_all(fd, std::string(1, ch))) {
                cut = true;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    reply.append(buf, static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    cut = true;
                    break;
                }
            }
        }
        ::close(fd);
        EXPECT_TRUE(cut) << "the server waited for the whole " << c.name;
        if (c.status) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
        }
    }
    EXPECT_EQ(reached, 0);
}

TEST_F(NetworkPeers, StaticFilesNeverLeaveTheirFolder) {
    start();
    if (lan.empty()) return;
    std::error_code ec;
    std::filesystem::create_symlink(web / "secret.txt", web / "static" / "link.css", ec);
    ASSERT_FALSE(ec);
    std::filesystem::create_directory_symlink(web.path(), web / "static" / "up", ec);
    ASSERT_FALSE(ec);
    const char* paths[] = {
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/..%2fsecret.txt",
        "/static/.%2e/secret.txt",
        "/static/%2e%2e%5csecret.txt",
        "/static/app.css%00.txt",
        "/static/%00",
        "/static/link.css",
        "/static/up/secret.txt",
        "/static//../secret.txt",
        "/static/./../secret.txt",
        "/static/..%00/secret.txt",
        "/static/%2e%2e%00/secret.txt",
    };
    for (const char* path : paths) {
        for (bool from_lan : {true, false}) {
            SCOPED_TRACE(std::string(path) + (from_lan ? " from the network" : " from loopback"));
            std::string request =
                from_lan ? lan_head("GET", path) : std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n";
            request += "Connection: close\r\n\r\n";
            auto reply = from_lan ? raw_http(lan, port, request, lan) : raw_http("127.0.0.1", port, request);
            if (!reply) continue;  // closed without an answer: nothing read either
            // A NUL cuts the decoded path short: at most the file inside static/ it names.
            if (reply->status == 200) {
                EXPECT_EQ(reply->body, "body{}");
            }
            EXPECT_LT(reply->status, 500);
            EXPECT_EQ(reply->body.find("SECRET"), std::string::npos);
        }
    }
    auto fine = raw_http(lan, port, lan_head("GET", "/static/app.css") + "Connection: close\r\n\r\n", lan);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
    EXPECT_EQ(fine->body, "body{}");
}

// Every route × where the token is × Host × Origin, from loopback and from the network: a hook
// after the guard answers for whatever the guard lets through, so no handler runs. Each route
// falls in one class of the guard's route lists; what each class lets through is written out
// below as the access rules state it, not worked out again from them.
TEST_F(NetworkPeers, GuardMatrixOverEveryRoute) {
    start();
    if (lan.empty()) return;
    server->app()->router().before([](Request&) -> std::optional<Response> {
        Response r = Response::json({{"reached", true}});
        r.set_header("X-Reached", "1");
        return r;
    });
    enum class Token { none, header, cookie, query, wrong };
    const Token tokens[] = {Token::none, Token::header, Token::cookie, Token::query, Token::wrong};
    const std::string p = std::to_string(port);
    // This machine's names: loopback's, its network address (for the paths the network may
    // reach), and a foreign one, never.
    const std::vector<std::string> hosts = {"localhost:" + p, lan + ":" + p, "evil.example"};
    const std::vector<std::string> origins = {"", "http://localhost:" + p, "http://evil.example"};
    auto starts = [](const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; };

    enum class Class { allow_list, list_read, public_api, landing, api_read, api_mutation, page };
    auto class_of = [&](const std::string& method, const std::string& path) {
        for (const char* exact : {"/api/auth/login", "/api/auth/logout", "/api/auth/status", "/api/auth/register",
                                  "/api/auth/login/oauth", "/api/auth/forgot-password", "/api/system-health"})
            if (path == exact) return Class::public_api;
        if (path == "/auth/callback" || path == "/auth/connected") return Class::landing;
        if (method == "GET" && (path == "/api/agents" || path == "/api/hotkeys")) return Class::list_read;
        if (path == "/trackpad" || path == "/connect" || path == "/sw.js" || starts(path, "/socket.io") ||
            starts(path, "/static/") || starts(path, "/api/webhooks/"))
            return Class::allow_list;
        if (starts(path, "/api/")) return method == "GET" ? Class::api_read : Class::api_mutation;
        return Class::page;
    };
    // Per class, from loopback then from the network: whether a request with no token, the
    // header, the cookie, the query parameter, a wrong header ('+') goes through.
    struct Expected {
        const char* loopback;
        const char* network;
    };
    const std::map<Class, Expected> expected = {
        {Class::allow_list, {"+++++", "+++++"}},
        {Class::list_read, {"-+++-", "-----"}},  // from the network only the pairing token counts
        {Class::public_api, {"+++++", "-----"}},
        {Class::landing, {"+++++", "-----"}},
        {Class::api_read, {"-+++-", "-----"}},
        {Class::api_mutation, {"-+---", "-----"}},  // the header only
        {Class::page, {"-+++-", "-----"}},
    };

    int sent = 0;
    for (const auto& [method, pattern] : server->app()->router().routes()) {
        std::string path;
        for (std::size_t i = 0; i < pattern.size();) {
            if (pattern[i] == '<') {
                auto close = pattern.find('>', i);
                path += starts(pattern.substr(i), "<path:") ? "app.css" : "x1";
                i = close + 1;
            } else {
                path += pattern[i++];
            }
        }
        const Class cls = class_of(method, path);
        const bool network_path = cls == Class::allow_list || cls == Class::list_read;
        for (std::size_t t = 0; t < std::size(tokens); ++t)
            for (const auto& host : hosts)
                for (const auto& origin : origins)
                    for (bool from_lan : {false, true}) {
                        const Token place = tokens[t];
                        const bool host_ok = host == hosts[0] || (host == hosts[1] && network_path);
                        const char* row = from_lan ? expected.at(cls).network : expected.at(cls).loopback;
                        const bool passes = host_ok && row[t] == '+';
                        std::string target = path + (place == Token::query ? "?token=" + token : "");
                        std::string request =
                            method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
                        if (place == Token::header) request += "X-Orbelo-Token: " + token + "\r\n";
                        if (place == Token::wrong) request += "X-Orbelo-Token: " + std::string(64, '0') + "\r\n";
                        if (place == Token::cookie) request += "Cookie: orbelo_local=" + token + "\r\n";
                        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
                        if (method != "GET") request += "Content-Length: 0\r\n";
                        request += "\r\n";
                        auto reply =
                            from_lan ? raw_http(lan, port, request, lan) : raw_http("127.0.0.1", port, request);
                        SCOPED_TRACE(method + " " + target + " Host " + host + " Origin " + origin +
                                     (from_lan ? " from the network" : " from loopback"));
                        ASSERT_TRUE(reply);
                        ++sent;
                        EXPECT_EQ(reply->has_header("x-reached"), passes) << reply->status << " " << reply->body;
                        EXPECT_LT(reply->status, 500);
                        EXPECT_EQ(reply->header("x-content-type-options"), "nosniff");
                    }
    }
    EXPECT_GT(sent, 0);
    RecordProperty("requests", sent);
}

}  // namespace
}  // namespace orbelo::api
