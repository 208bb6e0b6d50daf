// The local server's HTTP/1.1 over raw sockets from loopback: what the protocol asks of a
// server (100-continue, absolute-form targets, Date, Host, transfer codings), the errors the
// HTTP library would write itself, preflights, Socket.IO's answers and session cap, and the
// workers that loopback API requests keep whatever other connections hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/connection_gate.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/threads.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::api {
namespace {

using test::RawConnection;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ServerHttp : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start(int request_timeout_ms = REQUEST_TIMEOUT_MS, int threads = SERVER_THREADS, ConnectionLimits limits = {},
               int body_deadline_ms = BODY_DEADLINE_MS) {
        web.write("static/app.css", "body{}");
        ServerConfig config;
        config.threads = threads;
        config.network_limits = limits;
        config.data_dir = data.path();
        config.web_root = web.path();
        config.local_token = token;
        config.request_timeout_ms = request_timeout_ms;
        config.body_deadline_ms = body_deadline_ms;
        config.backend_configured = [] { return false; };
        config.current_user = [] { return std::optional<User>(); };
        server = std::make_unique<LocalServer>(config);
        auto chosen = server->start(test::free_loopback_port(), test::FREE_PORT_TRIES);
        ASSERT_TRUE(chosen);
        port = *chosen;
        server->app()->router().post("/api/test/echo", [](Request& r) {
            return Response::json({{"ok", true}, {"body", r.body}});
        });
    }

    // Sends the text ({port} and {token} filled in) and reads until the server ends the connection.
    RawConnection::Ending exchange(const std::string& text, int timeout_ms = 10000) {
        auto c = RawConnection::open(port);
        if (!c) return {};
        c->send(replace_all(replace_all(text, "{port}", std::to_string(port)), "{token}", token));
        return c->read_to_end(timeout_ms);
    }

    test::TempDir data, web;
    std::string token = random_hex_token(32);
    std::unique_ptr<LocalServer> server;
    int port = 0;
};

TEST_F(ServerHttp, RequestsAreReadAsHttp11SaysAndEveryAnswerIsOurs) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string error;  // the JSON answer's "error", or "" when not checked
    } cases[] = {
        {"absolute-form target",
         "GET http://127.0.0.1:{port}/api/auth/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n",
         200, ""},
        {"absolute-form target naming another host",
         "GET http://evil.example:{port}/api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 403,
         "Acces refuse"},
        // CivetWeb takes these for another server's and would end the connection unanswered.
        {"absolute-form target naming another authority",
         "GET http://evil.example/api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Requete invalide"},
        {"absolute-form target naming another port",
         "GET http://localhost:1/api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Requete invalide"},
        {"an asterisk target", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Requete invalide"},
        // A Connection header that does not name keep-alive ends the connection after the answer.
        {"a Connection header without keep-alive",
         "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: TE\r\nTE: trailers\r\n\r\n", 200, ""},
        {"a space before the colon of Host",
         "GET /api/auth/status HTTP/1.1\r\nHost : localhost\r\nConnection: close\r\n\r\n", 400, "Requete invalide"},
        {"HTTP/1.1 without Host", "GET /api/auth/status HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
         "Requete invalide"},
        // HTTP/1.0 has no Host to require; the guard's Host rule still wants a name of ours.
        {"HTTP/1.0 without Host", "GET /api/auth/status HTTP/1.0\r\n\r\n", 403, "Acces refuse"},
        {"an unknown transfer coding",
         "POST /api/test/echo HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: {token}\r\nContent-Type: "
         "application/json\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n",
         501, "Transfer-Encoding non pris en charge"},
        {"a malformed request line",
         "GET /api/memory/a b c HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: {token}\r\nConnection: close\r\n\r\n",
         400, "Requete invalide"},
        {"a preflight under another site's name",
         "OPTIONS /api/agents HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
         "Access-Control-Request-Method: DELETE\r\nConnection: close\r\n\r\n",
         403, "Acces refuse"},
        {"a preflight of our own page",
         "OPTIONS /api/agents HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n"
         "Access-Control-Request-Method: DELETE\r\nX-Orbelo-Token: {token}\r\nConnection: close\r\n\r\n",
         405, ""},
        {"a Socket.IO handshake",
         "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200, ""},
        {"a Socket.IO handshake in HTTP/1.0",
         "GET /socket.io/?EIO=4&transport=polling HTTP/1.0\r\nHost: localhost\r\n\r\n", 200, ""},
        {"a Socket.IO post refused with its body unread",
         "POST /socket.io/?EIO=4&transport=polling&sid=nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
         "1048576\r\n\r\n" +
             std::string(65536, 'a'),
         400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection ends after this one answer, which says so; the client reads it all.
        const auto end = exchange(c.request);
        EXPECT_TRUE(end.closed) << (end.reset ? "reset" : "left open");
        const std::string& raw = end.data;
        if (!raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) {
            ADD_FAILURE() << raw.substr(0, 300);
            continue;
        }
        auto reply = test::parse_raw_reply(raw);
        ASSERT_TRUE(reply);
        if (!c.error.empty()) {
            auto doc = parse_json(reply->body);
            ASSERT_TRUE(doc && doc->is_object()) << reply->body;
            EXPECT_EQ((*doc)["error"], c.error);
            // The guard's refusals carry the error alone; every other error says ok false.
            if (c.status != 403) {
                EXPECT_EQ((*doc)["ok"], false);
            }
        }
        // Nothing of the request comes back, the token least of all.
        EXPECT_EQ(raw.find(token), std::string::npos);
        EXPECT_EQ(raw.find("a b c"), std::string::npos);
        EXPECT_TRUE(reply->header("date").ends_with(" GMT")) << reply->header("date");
        EXPECT_EQ(reply->headers.count("content-type"), 1u);
        EXPECT_EQ(reply->header("x-content-type-options"), "nosniff");
        EXPECT_NE(reply->header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply->header("connection"), "close");
    }
}

// A client that goes on sending a refused body in bursts, as one busy elsewhere does, and reads
// only once it has sent it all: the answer reaches it whole, then the connection's end, with no
// reset that would take the answer from it.
TEST_F(ServerHttp, ARefusedBodySentOnInBurstsLeavesTheAnswerWhole) {
    using namespace std::chrono_literals;
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->send("POST /socket.io/?EIO=4&transport=polling&sid=nope HTTP/1.1\r\nHost: localhost\r\n"
                "Content-Length: 1048576\r\n\r\n" +
                std::string(65536, 'a')));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        c->send(std::string(65536, 'b'));
    }
    const auto end = c->read_to_end(10000);
    EXPECT_TRUE(end.data.starts_with("HTTP/1.1 400 ")) << end.data.substr(0, 200);
    EXPECT_TRUE(end.closed) << (end.reset ? "reset" : "left open");
}

TEST_F(ServerHttp, ExpectContinueIsAnsweredAtOnce) {
    const std::string body = R"({"a":"01234567"})";
    const std::string head =
        "POST /api/test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 16\r\nConnection: close\r\n";
    {
        SCOPED_TRACE("an accepted request");
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(head + "X-Orbelo-Token: " + token + "\r\n\r\n"));
        // The client waits for this before it sends its body.
        EXPECT_EQ(c->read_until("\r\n\r\n", 5000), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c->send(body));
        auto reply = test::parse_raw_reply(c->read_all(10000));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(parse_json(reply->body).value_or(Json())["body"], body);
    }
    {
        SCOPED_TRACE("a refused request gets its final answer without 100");
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(head + "\r\n"));
        EXPECT_TRUE(c->read_until("\r\n\r\n", 5000).starts_with("HTTP/1.1 403 ")) << "no token";
    }
}

TEST_F(ServerHttp, SocketIoSessionsPerAddressStayCappedUnderABurst) {
    constexpr int BURST = 48;
    std::atomic<int> ready{0}, opened{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < BURST; ++i)
        clients.emplace_back([&] {
            ++ready;
            while (ready.load() < BURST) std::this_thread::yield();
            auto r = test::raw_http("127.0.0.1", port,
                                    "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: localhost\r\n"
                                    "Connection: close\r\n\r\n");
            if (r && r->status == 200 && r->body.find("\"sid\"") != std::string::npos) ++opened;
            if (r && r->status == 403) ++refused;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(opened.load(), 32);
    EXPECT_EQ(refused.load(), BURST - 32);
}

// Requests that never finish their head may wait for a long time.
class ServerHttpSlowHeads : public ServerHttp {
protected:
    void SetUp() override { start(60000); }
};

TEST_F(ServerHttpSlowHeads, LoopbackApiKeepsItsWorkersWhateverOthersHold) {
    std::vector<RawConnection> held;
    // Socket.IO sessions whose long-polls stay parked.
    for (int i = 0; i < 32; ++i) {
        auto r = test::raw_http("127.0.0.1", port,
                                "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n");
        ASSERT_TRUE(r && r->status == 200);
        auto open = parse_json(r->body.substr(r->body.find('{')));
        ASSERT_TRUE(open);
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send("GET /socket.io/?EIO=4&transport=polling&sid=" + (*open)["sid"].get<std::string>() +
                " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        held.push_back(std::move(*c));
    }
    // Keep-alive connections left idle after their answer.
    for (int i = 0; i < 16; ++i) {
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(c->read_until("}", 10000).starts_with("HTTP/1.1 200 "));
        held.push_back(std::move(*c));
    }
    // Half-sent requests, more than there are workers.
    for (int i = 0; i < SERVER_THREADS + 12; ++i) {
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n");
        held.push_back(std::move(*c));
    }
    // Long before any of those would end by itself, the program's own client is answered.
    auto reply = test::raw_http(
        "127.0.0.1", port, "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "", 15000);
    ASSERT_TRUE(reply) << "no answer while the others hold the server";
    EXPECT_EQ(reply->status, 200);
}

// Few workers, so that a handful of clients take them all; an idle connection is cut after a
// silence far longer than a busy client's thread may stall on a loaded machine.
class ServerHttpFewWorkers : public ServerHttp {
protected:
    static constexpr int WORKERS = 4;
    static constexpr std::chrono::milliseconds IDLE_BEFORE_CUT_HERE{1500};
    void SetUp() override { start(TIMEOUT_HERE, WORKERS, limits(), TIMEOUT_HERE); }
    static ConnectionLimits limits() {
        ConnectionLimits l;
        l.idle_before_cut = IDLE_BEFORE_CUT_HERE;
        return l;
    }
    // Request time-out and body deadline far beyond the waits below: only the gate's making
    // room can answer in time.
    static constexpr int TIMEOUT_HERE = 600000;
};

// More busy keep-alive clients than workers: each sends its next request as soon as it has its
// answer. Those beyond the workers are answered too, because a connection being answered makes
// room and says so ("Connection: close"); its client goes on on a new connection, and no
// request is lost on a connection cut under it.
TEST_F(ServerHttpFewWorkers, ClientsBeyondTheWorkersAreAnsweredAndNoRequestIsLost) {
    using namespace std::chrono_literals;
    const std::string request = "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    constexpr int CLIENTS = WORKERS + 3;
    constexpr int ANSWERS = 5;
    struct Busy {
        std::atomic<int> answers{0}, failures{0}, told_to_close{0};
        std::string failure;
        std::thread thread;
    };
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Busy>> busy;
    for (int i = 0; i < CLIENTS; ++i) {
        auto b = std::make_unique<Busy>();
        b->thread = std::thread([this, &request, &stop, b = b.get()] {
            std::optional<RawConnection> c;
            while (!stop) {
                if (!c && !(c = RawConnection::open(port))) {
                    ++b->failures;
                    return;
                }
                c->send(request);
                const std::string reply = c->read_until("}\n", 30000);
                if (!reply.starts_with("HTTP/1.1 200 ")) {
                    // Cut without being told, or never answered.
                    if (stop) return;
                    b->failure = reply.substr(0, 200);
                    ++b->failures;
                    return;
                }
                ++b->answers;
                const auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
                if (head.find("\r\nConnection: close\r\n") != std::string::npos) {
                    ++b->told_to_close;
                    // As HTTP says: the server closes it; the next request goes on a new one.
                    EXPECT_TRUE(c->wait_closed(10000));
                    c.reset();
                }
            }
        });
        busy.push_back(std::move(b));
    }
    auto all_answered = [&] {
        return std::all_of(busy.begin(), busy.end(), [](const auto& b) { return b->answers >= ANSWERS; });
    };
    auto any_failed = [&] {
        return std::any_of(busy.begin(), busy.end(), [](const auto& b) { return b->failures > 0; });
    };
    test::wait_until([&] { return all_answered() || any_failed(); }, 60s);
    stop = true;
    for (auto& b : busy) b->thread.join();
    int told = 0;
    for (std::size_t i = 0; i < busy.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(busy[i]->failures.load(), 0) << busy[i]->failure;
        EXPECT_GE(busy[i]->answers.load(), ANSWERS) << "starved while the others were served";
        told += busy[i]->told_to_close;
    }
    EXPECT_GT(told, 0);
}

// Every worker held by a connection left silent after its answer: a new client is answered
// once one of them has been idle long enough, and that one is ended.
TEST_F(ServerHttpFewWorkers, AnIdleConnectionMakesRoomForAWaitingOne) {
    const std::string request = "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<RawConnection> idle;
    for (int i = 0; i < WORKERS; ++i) {
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send(request);
        ASSERT_TRUE(c->read_until("}\n", 10000).starts_with("HTTP/1.1 200 "));
        idle.push_back(std::move(*c));
    }
    auto waiting = RawConnection::open(port);
    ASSERT_TRUE(waiting);
    waiting->send(request);
    const std::string reply = waiting->read_until("}\n", 30000);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    int ended = 0;
    for (auto& c : idle) ended += c.wait_closed(500);
    EXPECT_GE(ended, 1) << "no silent connection was ended";
}

// A client held up between its connect and its request (a busy machine) while its connection
// waits in the queue: it holds no worker, so it is not taken for a slow head; the worker that
// takes it once the others are done waits for its request, which is answered.
TEST_F(ServerHttpFewWorkers, AClientLateToSendWhileQueuedIsAnswered) {
    using namespace std::chrono_literals;
    std::atomic<int> entered{0};
    Event release;
    server->app()->router().post("/api/test/hold", [&](Request&) {
        ++entered;
        release.wait();
        return Response::json({{"ok", true}});
    });
    std::vector<RawConnection> held;
    for (int i = 0; i < WORKERS; ++i) {
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send("POST /api/test/hold HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token +
                "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        held.push_back(std::move(*c));
    }
    ASSERT_TRUE(test::wait_until([&] { return entered.load() == WORKERS; }));
    auto late = RawConnection::open(port);
    ASSERT_TRUE(late);
    // The client's own delay, past the head's grace.
    std::this_thread::sleep_for(HEAD_GRACE + 350ms);
    release.set();
    for (auto& c : held) ASSERT_TRUE(c.read_until("}", 10000).starts_with("HTTP/1.1 200 "));
    // A worker takes it before its request comes.
    std::this_thread::sleep_for(100ms);
    late->send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = late->read_until("}\n", 30000);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << "cut while it waited for a worker: " << reply;
}

// A route that takes its time once it has read its body, while other connections wait for a
// worker: its connection is neither cut under it nor ended after its answer unless that answer
// says so, and the client's next request on it is answered.
TEST_F(ServerHttpFewWorkers, ASlowRouteKeepsItsConnectionUnlessItsAnswerSaysOtherwise) {
    std::atomic<bool> entered{false};
    Event release;
    server->app()->router().post("/api/test/hold", [&](Request& r) {
        entered = true;
        release.wait();
        return Response::json({{"ok", true}, {"body", r.body}});
    });
    const std::string get = "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto held = RawConnection::open(port);
    ASSERT_TRUE(held);
    held->send("POST /api/test/hold HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }));
    std::vector<RawConnection> idle;
    for (int i = 1; i < WORKERS; ++i) {
        auto c = RawConnection::open(port);
        ASSERT_TRUE(c);
        c->send(get);
        ASSERT_TRUE(c->read_until("}\n", 10000).starts_with("HTTP/1.1 200 "));
        idle.push_back(std::move(*c));
    }
    // Answered once an idle connection has made room: long past the time a stalled body gets.
    auto waiting = RawConnection::open(port);
    ASSERT_TRUE(waiting);
    waiting->send(get);
    EXPECT_TRUE(waiting->read_until("}\n", 60000).starts_with("HTTP/1.1 200 "));
    release.set();
    const std::string answer = held->read_until("}\n", 10000);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    if (answer.find("\r\nConnection: close\r\n") != std::string::npos) {
        EXPECT_TRUE(held->wait_closed(10000));
        return;
    }
    // The server's end, had it come, follows the answer at once.
    EXPECT_FALSE(held->wait_closed(1000)) << "ended after an answer that did not say so";
    held->send(get);
    EXPECT_TRUE(held->read_until("}\n", 10000).starts_with("HTTP/1.1 200 "));
}

// A body's deadline bounds its reading, not the route that has it whole: a route that takes
// longer than the deadline keeps its connection, and the client's next request is answered.
class ServerHttpShortBodyDeadline : public ServerHttp {
protected:
    static constexpr int DEADLINE_MS = 300;
    void SetUp() override { start(REQUEST_TIMEOUT_MS, SERVER_THREADS, {}, DEADLINE_MS); }
};

TEST_F(ServerHttpShortBodyDeadline, ARouteOutlastingTheBodyDeadlineKeepsItsConnection) {
    using Clock = std::chrono::steady_clock;
    server->app()->router().post("/api/test/long", [](Request& r) {
        const auto read_at = Clock::now();
        test::wait_until([&] { return Clock::now() > read_at + 3 * std::chrono::milliseconds(DEADLINE_MS); },
                         std::chrono::seconds(30));
        return Response::json({{"ok", true}, {"body", r.body}});
    });
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c);
    c->send("POST /api/test/long HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    const std::string answer = c->read_until("}\n", 30000);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_FALSE(c->wait_closed(1000)) << "ended after an answer that did not say so";
    c->send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(c->read_until("}\n", 10000).starts_with("HTTP/1.1 200 "));
}

// Every worker held by a loopback client trickling its body, read by its route or left unread
// by an answer that needs none of it (405): a waiting request is answered long before the
// bodies' deadline, as the stalled ones make room, and no trickled body reaches a route whole.
TEST_F(ServerHttpFewWorkers, StalledBodiesMakeRoomForAWaitingRequest) {
    std::atomic<int> reached{0};
    server->app()->router().post("/api/test/slow", [&](Request&) {
        ++reached;
        return Response::json({{"ok", true}});
    });
    struct Case {
        const char* name;
        const char* target;
    } cases[] = {
        {"a body its route reads", "/api/test/slow"},
        {"a body left unread by a 405", "/api/auth/status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = std::string("POST ") + c.target +
                                 " HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
        std::vector<RawConnection> trickling;
        for (int i = 0; i < WORKERS + 2; ++i) {
            auto t = RawConnection::open(port);
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->send(head + "{"));
            trickling.push_back(std::move(*t));
        }
        auto waiting = RawConnection::open(port);
        ASSERT_TRUE(waiting);
        waiting->send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const std::string reply = waiting->read_until("}\n", 60000);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
        for (auto& t : trickling) t.send(" ");
        EXPECT_EQ(reached.load(), 0);
    }
}

}  // namespace
}  // namespace orbelo::api
