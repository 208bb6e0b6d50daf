// The server's own answers to raw Engine.IO requests: handshake, error codes, caps, heartbeat
// time-out and release of sessions. The client-library checks live in tests/peers.
#include <civetweb.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/socketio/packet.hpp"
#include "api/socketio/server.hpp"
#include "api/socketio/worker_pool.hpp"
#include "base/threads.hpp"
#include "base/idle_listeners.hpp"
#include "support/net_namespace.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

using orbelo::Json;
using namespace orbelo::sio;
using namespace std::chrono_literals;

namespace {

// Bounds on waits for the server, as this build needs them.
constexpr std::chrono::seconds WAIT_BOUND{10 * orbelo::test::TEST_SLOWDOWN};
// The same bound as a plain int, for the raw connection helpers; without slowdown it is 10000.
constexpr int WAIT_BOUND_MS = static_cast<int>(std::chrono::milliseconds(WAIT_BOUND).count());

// The server's end of the connection a request came on, found by its two ports, as the frame's
// connection gate gives it.
std::optional<int> server_socket(const mg_connection* conn, int port) {
    const mg_request_info* info = mg_get_request_info(conn);
    // Client and server run in this one process, so both ends of the connection are among its
    // descriptors. Only the server's end has the listening port as its local port; with the server
    // on 40000 and the client on 51000, the client's end shows the pair reversed and does not
    // match.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // These calls fail for numbers that are closed, are not sockets, or are sockets without a
        // peer such as the listening one; all of those are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == info->remote_port) return fd;
    }
    return std::nullopt;
}

// Runs a real CivetWeb server with a SocketIoServer attached, in the test's own process. A test
// calls start first, then talks to the server through client(), ws_handshake() or a raw
// connection; TearDown takes everything down, also after a start that failed halfway.
class SioServerTest : public ::testing::Test {
protected:
    // An ASSERT that fails in here leaves only this function, not the test that called it; the
    // members not yet set stay null, which TearDown allows for.
    void start(SocketIoOptions options, const std::string& host = "127.0.0.1") {
        mg_init_library(MG_FEATURES_WEBSOCKET);
        host_ = host;
        // Port 0 gives each test a free port of its own; port_ is read back from CivetWeb after
        // the start.
        const std::string listening = host + ":0";
        const char* config[] = {
            "listening_ports", listening.c_str(), "num_threads", "32", "enable_keep_alive", "yes", nullptr};
        mg_callbacks callbacks{};
        ctx_ = mg_start(&callbacks, nullptr, config);
        ASSERT_NE(ctx_, nullptr);
        mg_server_port ports[2];
        ASSERT_GE(mg_get_server_ports(ctx_, 2, ports), 1);
        port_ = ports[0].port;
        // A test may bring its own lookup. The default captures the port by value, so it does not
        // depend on the fixture.
        if (!options.connection)
            options.connection = [port = port_](const mg_connection* conn) {
                return FrameConnection{server_socket(conn, port)};
            };
        sio_ = std::make_unique<SocketIoServer>(std::move(options));
        // The callback may run on a thread of the server, so the list is filled under the mutex.
        // Each entry is the Socket.IO sid, a space and the reason.
        sio_->on_disconnect([this](const std::string& sid, const std::string& reason) {
            std::lock_guard lock(mutex_);
            disconnects_.push_back(sid + " " + reason);
        });
        // Attached last, once the disconnect callback is in place, so no session can end
        // unrecorded.
        sio_->attach(ctx_);
    }

    // The order matters: sessions are ended first, mg_stop then waits for CivetWeb's threads, and
    // only when no request can reach the server any more is it destroyed.
    void TearDown() override {
        if (sio_) sio_->shutdown();
        if (ctx_) orbelo::stop_waking_listeners([this] { mg_stop(ctx_); });
        sio_.reset();
    }

    // Each call gives a new client with its own connection, so a poll that is being held does not
    // block the next request. The read time-out bounds how long such a poll may stay unanswered.
    httplib::Client client() {
        httplib::Client c(host_, port_);
        c.set_read_timeout(20, 0);
        return c;
    }

    // Builds the request target, as the client library expects it, without host or port.
    static std::string path(const std::string& query) { return "/socket.io/?" + query; }

    // Opens a polling session; returns its sid.
    std::string handshake() {
        // EXPECT is used here because gtest's ASSERT macros can only return from void functions; a
        // failed request yields an empty sid.
        auto res = client().Get(path("EIO=4&transport=polling"));
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body[0], '0');
        // The body is one open packet: the type digit '0' followed by a JSON object, so the JSON
        // starts at the second character.
        return Json::parse(res->body.substr(1)).at("sid").get<std::string>();
    }

    // A WebSocket handshake over a raw socket (the answer may be 101, which the HTTP client
    // library does not take); the socket stays open as long as the answer is kept.
    struct WsAnswer {
        // Filled only from a complete answer. The status is 101 for an accepted upgrade; a refusal
        // carries an ordinary HTTP status and a body.
        int status = 0;
        std::string content_type;
        std::string body;
        std::shared_ptr<int> fd;
    };
    // Gives no value when the connection fails or ends before a whole answer has come, so that
    // tests can tell "refused with an answer" from "dropped".
    std::optional<WsAnswer> ws_handshake(const std::string& query) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return std::nullopt;
        // Ownership is taken at once so that every early return below closes the socket; on
        // success it passes to the answer, and the last copy of that closes it.
        auto owner = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        // A server that says nothing makes recv fail after this time, and the loop below then
        // gives up.
        timeval tv{static_cast<time_t>(WAIT_BOUND.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        // The address is always loopback, whatever host_ is, so this works only for a server
        // started on its default host.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
        std::string request = "GET " + path(query) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the whole test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return std::nullopt;
        std::string in;
        char buf[4096];
        // Stays npos until the blank line after the headers has arrived, then holds the offset of
        // the first body byte.
        std::size_t head_end = std::string::npos;
        // Remains 0 without a Content-Length header; a 101 answer is then complete as soon as its
        // headers are.
        std::size_t length = 0;
        while (true) {
            // The assignment inside the condition runs only while the end of the headers is
            // unknown, so the headers are examined once, however many pieces the answer comes in.
            if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                auto cl = in.find("Content-Length: ");
                // Only a match within the headers counts, not the same words in a body. The 16
                // skips "Content-Length: ".
                if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
            }
            if (head_end != std::string::npos && in.size() >= head_end + length) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;  // closed without a (whole) answer
            in.append(buf, static_cast<std::size_t>(n));
        }
        WsAnswer answer;
        // "HTTP/1.1 " is nine characters, so "HTTP/1.1 400 Bad Request" is read from the '4' and
        // gives 400.
        answer.status = std::atoi(in.c_str() + 9);
        auto ct = in.find("Content-Type: ");
        if (ct != std::string::npos && ct < head_end) {
            // The 14 skips "Content-Type: "; subtracting it again from the distance to the line's
            // end leaves just the value.
            answer.content_type = in.substr(ct + 14, in.find("\r\n", ct) - ct - 14);
        }
        answer.body = in.substr(head_end, length);
        answer.fd = std::move(owner);
        return answer;
    }

    // The target for polls and posts of an existing session; sid is the Engine.IO one from
    // handshake(), not the sid given by a namespace connect.
    std::string session_query(const std::string& sid) { return path("EIO=4&transport=polling&sid=" + sid); }

    template <class Pred>
    bool wait_until(Pred pred) {
        return orbelo::test::wait_until(pred, 10s);
    }

    mg_context* ctx_ = nullptr;
    int port_ = 0;
    std::string host_ = "127.0.0.1";
    std::unique_ptr<SocketIoServer> sio_;
    // Guards disconnects_, which the server's callback writes while the test reads.
    std::mutex mutex_;
    std::vector<std::string> disconnects_;
};

template <class Answer>
Json error_body(const Answer& res) {
    // Works for the HTTP client's result and for an optional WsAnswer, since both reach the body
    // through "->". The answer must be present, which callers assert first, and a body that is not
    // JSON makes parse throw.
    return Json::parse(res->body);
}

}  // namespace

TEST_F(SioServerTest, HandshakeAdvertisesTheSessionSettings) {
    // Unusual values, so that a handshake reporting fixed settings instead of the configured ones
    // would fail.
    SocketIoOptions o;
    o.ping_interval = 1234ms;
    o.ping_timeout = 567ms;
    o.max_payload = 4096;
    start(o);
    auto res = client().Get(path("EIO=4&transport=polling"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(res->body[0], '0');
    Json open = Json::parse(res->body.substr(1));
    EXPECT_EQ(open["upgrades"], Json::array({"websocket"}));
    EXPECT_EQ(open["pingInterval"], 1234);
    EXPECT_EQ(open["pingTimeout"], 567);
    EXPECT_EQ(open["maxPayload"], 4096);
    EXPECT_EQ(open["sid"].get<std::string>().size(), 20u);
}

TEST_F(SioServerTest, BadRequestsGetTheProtocolErrorCodes) {
    start({});
    struct Case {
        const char* method;
        std::string query;
        int status;
        int code;
    };
    // The rows show which code goes with which mistake: 5 for a missing or other protocol version,
    // 0 for a missing or unknown transport, 1 for an unknown session, 2 for a handshake that is
    // not a GET, 3 for a websocket transport without an upgrade. A POST naming an unknown session
    // gets 1, not 2.
    const std::vector<Case> cases = {
        {"GET", "transport=polling", 400, 5},
        {"GET", "EIO=3&transport=polling", 400, 5},
        {"GET", "EIO=4", 400, 0},
        {"GET", "EIO=4&transport=flash", 400, 0},
        {"POST", "EIO=4&transport=polling", 400, 2},
        {"GET", "EIO=4&transport=polling&sid=nope", 400, 1},
        {"POST", "EIO=4&transport=polling&sid=nope", 400, 1},
        {"GET", "EIO=4&transport=polling&sid=" + std::string(500, 'x'), 400, 1},
        {"GET", "EIO=4&transport=websocket", 400, 3},
    };
    for (const auto& c : cases) {
        auto cl = client();
        // The posted body "40" is itself a valid packet, so the refusal comes from the query and
        // method alone.
        auto res = std::string(c.method) == "GET" ? cl.Get(path(c.query)) : cl.Post(path(c.query), "40", "text/plain");
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, c.status) << c.query;
        EXPECT_EQ(error_body(res)["code"], c.code) << c.query;
    }
}

TEST_F(SioServerTest, RefusedWebSocketHandshakesGetTheSameErrorsAsPolling) {
    start({});
    std::string polling_sid = handshake();
    std::string upgraded_sid = handshake();
    // The answer is kept in a variable for the whole test because it owns the socket: this upgrade
    // has to stay under way for the last case below to meet it.
    auto probe = ws_handshake("EIO=4&transport=websocket&sid=" + upgraded_sid);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->status, 101);
    struct Case {
        std::string query;
        int code;
    };
    const std::vector<Case> cases = {
        {"transport=websocket", 5},
        {"EIO=3&transport=websocket", 5},
        {"EIO=4&transport=websocket&sid=nope", 1},
        {"EIO=4&transport=websocket&sid=" + std::string(500, 'x'), 1},
        {"EIO=4&transport=flash", 0},
        // A second probe while one is under way.
        {"EIO=4&transport=websocket&sid=" + upgraded_sid, 3},
    };
    for (const auto& c : cases) {
        auto res = ws_handshake(c.query);
        // A refusal must be a readable HTTP answer; a connection merely dropped would leave the
        // optional empty.
        ASSERT_TRUE(res) << c.query << ": no HTTP answer";
        EXPECT_EQ(res->status, 400) << c.query;
        EXPECT_EQ(res->content_type, "application/json") << c.query;
        EXPECT_EQ(error_body(res)["code"], c.code) << c.query;
    }
    // A valid upgrade still goes through, and the refusals left the sessions alone.
    auto ok = ws_handshake("EIO=4&transport=websocket&sid=" + polling_sid);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 101);
    // Both sessions from the start are still there: neither the refusals nor the two accepted
    // upgrades added or removed one.
    EXPECT_EQ(sio_->session_count(), 2u);
}

TEST_F(SioServerTest, MalformedPayloadClosesTheSession) {
    start({});
    // In turn: no type digit, a message without content, cut-off JSON, text where an attachment is
    // due, and broken base64. The fourth literal is split because a hex escape takes every hex
    // digit that follows it: "\x1e4x" would not be the separator followed by "4x".
    for (std::string body : {"abc", "4", "42[\"x\"",
                             "451-[\"a\",{\"_placeholder\":true,\"num\":0}]\x1e"
                             "4x",
                             "bnot-base64"}) {
        std::string sid = handshake();
        auto res = client().Post(session_query(sid), body, "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        // A valid pong now gets code 1, the answer for an unknown session, which shows that the
        // bad body ended the session and not just its own request.
        auto after = client().Post(session_query(sid), "3", "text/plain");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, 400) << body;
        EXPECT_EQ(error_body(after)["code"], 1) << body;
    }
}

TEST_F(SioServerTest, OversizePostIsRefusedAndClosesTheSession) {
    SocketIoOptions o;
    o.max_payload = 1000;
    start(o);
    std::string sid = handshake();
    // Eight characters before the filler and two after it make 910 bytes, within the 1000 allowed;
    // the next post has 1210.
    auto ok = client().Post(session_query(sid), "42[\"e\",\"" + std::string(900, 'a') + "\"]", "text/plain");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto res = client().Post(session_query(sid), "42[\"e\",\"" + std::string(1200, 'a') + "\"]", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // As after a malformed body, the session is gone: even a one-byte pong is refused.
    auto after = client().Post(session_query(sid), "3", "text/plain");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
}

// An answer after which the connection ends says so, and the connection then ends cleanly: the
// client reads the whole answer, then the server's FIN, even with a refused body left unread
// (closing on it unread would reset the connection).
TEST_F(SioServerTest, AnswersSayWhenTheirConnectionEnds) {
    SocketIoOptions o;
    o.max_payload = 1000;
    start(o);
    // Part of a larger body: left to itself, CivetWeb would wait for the rest before it closes.
    const std::string unread(64 * 1024, 'a');
    // Declares 1048576 bytes, of which the requests send only 65536. The chunked case announces
    // the same size, 100000 in hexadecimal.
    const std::string length = "Content-Length: 1048576\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;  // {sid}: a session of its own
        int status;
        // Text the body must contain. In kept-alive cases it also decides what marks the end of
        // the answer.
        std::string body_has;
        // Whether the answer must carry "Connection: close" and be followed by the end of the
        // connection.
        bool closes;
        bool connected = false;  // a packet waits for the session's poll
    };
    const std::string poll = "/socket.io/?EIO=4&transport=polling&sid={sid}";
    const std::vector<Case> cases = {
        {"handshake asking to close",
         "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "\"sid\"",
         true},
        {"HTTP/1.0 handshake", "GET /socket.io/?EIO=4&transport=polling HTTP/1.0\r\n\r\n", 200, "\"sid\"", true},
        {"poll asking to close", "GET " + poll + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "40{", true,
         true},
        {"post asking to close",
         "POST " + poll + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n40", 200, "ok", true},
        {"HTTP/1.0 post", "POST " + poll + " HTTP/1.0\r\nContent-Length: 2\r\n\r\n40", 200, "ok", true},
        {"post of an unknown session, its body unread",
         "POST /socket.io/?EIO=4&transport=polling&sid=nope HTTP/1.1\r\nHost: x\r\n" + length + unread, 400,
         "\"code\":1", true},
        {"post of an unknown transport, its body unread",
         "POST /socket.io/?EIO=4&transport=flash HTTP/1.1\r\nHost: x\r\n" + length + unread, 400, "\"code\":0", true},
        {"post declared beyond the payload bound", "POST " + poll + " HTTP/1.1\r\nHost: x\r\n" + length + unread, 413,
         "Payload Too Large", true},
        {"chunked post growing beyond the payload bound",
         "POST " + poll + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + unread, 413,
         "Payload Too Large", true},
        // CivetWeb would keep the connection for a body that came whole with its head.
        {"refused post whose body came with its head",
         "POST /socket.io/?EIO=4&transport=polling&sid=nope HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n40", 400,
         "\"code\":1", true},
        {"kept-alive handshake", "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n", 200, "\"sid\"",
         false},
        {"kept-alive post", "POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n40", 200, "ok", false},
        // The body was read whole: the connection may go on.
        {"refused packet, its body read", "POST " + poll + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400,
         "\"code\":3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        // Each case gets a new session, because some of the requests end the one they use.
        if (auto at = request.find("{sid}"); at != std::string::npos) {
            const std::string sid = handshake();
            if (c.connected) {
                // Connecting to the namespace queues the "40{" reply, so the poll under test is
                // answered at once instead of being held until the next ping.
                ASSERT_EQ(client().Post(session_query(sid), "40", "text/plain")->status, 200);
            }
            // Five is the length of "{sid}".
            request.replace(at, 5, sid);
        }
        auto conn = orbelo::test::RawConnection::open(port_);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(request));
        if (!c.closes) {
            // A connection that stays open has no end to read to, so reading stops at the body's
            // last characters: "ok" for a post, otherwise the brace closing the JSON.
            const std::string first = conn->read_until(c.body_has == "ok" ? "ok" : "}", WAIT_BOUND_MS);
            EXPECT_TRUE(first.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << first;
            EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
            // A second request on the same connection shows more than the missing header does: had
            // part of the first body been left unread, it would be taken for the start of this
            // request.
            ASSERT_TRUE(conn->send("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_TRUE(conn->read_until("}", WAIT_BOUND_MS).starts_with("HTTP/1.1 200 ")) << "no next answer";
            continue;
        }
        // Reads until the connection ends and keeps a normal end apart from a reset, which could
        // cost the client the tail of the answer.
        const auto end = conn->read_to_end(WAIT_BOUND_MS);
        EXPECT_TRUE(end.closed) << (end.reset ? "reset" : "left open");
        auto reply = orbelo::test::parse_raw_reply(end.data);
        ASSERT_TRUE(reply) << end.data.substr(0, 300);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_NE(reply->body.find(c.body_has), std::string::npos) << reply->body;
    }
}

TEST_F(SioServerTest, OverlappingPollsCloseTheSession) {
    start({});
    std::string sid = handshake();
    // The first poll to arrive waits (nothing is queued); the second overlaps it.
    auto a = std::async(std::launch::async, [&] { return client().Get(session_query(sid)); });
    // Which of the two requests arrives first is not known, so the answers below are compared
    // without regard to order.
    auto b = std::async(std::launch::async, [&] { return client().Get(session_query(sid)); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    std::multiset<std::string> answers = {std::to_string(ra->status) + ":" + (ra->status == 200 ? ra->body : ""),
                                          std::to_string(rb->status) + ":" + (rb->status == 200 ? rb->body : "")};
    // The poll that was waiting is released with the close packet "1" and the overlapping one gets
    // 400. The error body is left out of the comparison.
    EXPECT_EQ(answers, (std::multiset<std::string>{"200:1", "400:"}));
    auto after = client().Get(session_query(sid));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
}

TEST_F(SioServerTest, SilentClientIsClosedOnPingTimeoutAndReleased) {
    // A ping is due after 100 ms and its pong within another 100 ms, so the session should end
    // about 200 ms after it began.
    SocketIoOptions o;
    o.ping_interval = 100ms;
    o.ping_timeout = 100ms;
    start(o);
    std::string sid = handshake();
    // Connect to the namespace so that the disconnect handler runs.
    ASSERT_EQ(client().Post(session_query(sid), "40", "text/plain")->status, 200);
    auto connected = client().Get(session_query(sid));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->body.substr(0, 2), "40");
    // The namespace connect gives a second id. The server's methods and disconnect callback use
    // this one, while the polls go on using the Engine.IO sid.
    std::string socket_sid = Json::parse(connected->body.substr(2))["sid"].get<std::string>();
    EXPECT_TRUE(sio_->is_connected(socket_sid));

    auto ping = client().Get(session_query(sid));
    ASSERT_TRUE(ping);
    // "2" is the ping; the test takes it and deliberately sends no pong.
    EXPECT_EQ(ping->body, "2");
    // No pong: the session ends and is forgotten.
    ASSERT_TRUE(wait_until([&] { return sio_->session_count() == 0; }));
    EXPECT_FALSE(sio_->is_connected(socket_sid));
    // Waited for separately, since the callback may run after the session has left the count.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex_);
        return !disconnects_.empty();
    }));
    std::lock_guard lock(mutex_);
    // Comparing the whole list also checks that the disconnect is reported only once.
    EXPECT_EQ(disconnects_, std::vector<std::string>{socket_sid + " ping timeout"});
}

TEST_F(SioServerTest, PongKeepsTheSessionAlive) {
    SocketIoOptions o;
    o.ping_interval = 50ms;
    o.ping_timeout = 200ms;
    start(o);
    std::string sid = handshake();
    // Three rounds, each a ping taken by a poll and a pong posted within the 200 ms allowed. A
    // session that ignored pongs would be closed on the way and fail one of the requests.
    for (int i = 0; i < 3; ++i) {
        auto ping = client().Get(session_query(sid));
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->body, "2");
        ASSERT_EQ(client().Post(session_query(sid), "3", "text/plain")->status, 200);
    }
    EXPECT_EQ(sio_->session_count(), 1u);
}

TEST_F(SioServerTest, ClientCloseReleasesTheSession) {
    start({});
    std::string sid = handshake();
    ASSERT_EQ(client().Post(session_query(sid), "1", "text/plain")->status, 200);
    // Checked without waiting: by the time the post carrying the close packet "1" is answered, the
    // session must already be released.
    EXPECT_EQ(sio_->session_count(), 0u);
    auto after = client().Get(session_query(sid));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
}

TEST_F(SioServerTest, ServerDisconnectReachesTheWaitingPoll) {
    start({});
    std::string sid = handshake();
    ASSERT_EQ(client().Post(session_query(sid), "40", "text/plain")->status, 200);
    // Takes the connect reply out of the queue, so that the next poll shows only what the
    // disconnect produced.
    auto connected = client().Get(session_query(sid));
    ASSERT_TRUE(connected);
    std::string socket_sid = Json::parse(connected->body.substr(2))["sid"].get<std::string>();
    ASSERT_TRUE(sio_->disconnect(socket_sid));
    auto res = client().Get(session_query(sid));
    ASSERT_TRUE(res);
    // A message ('4') holding a namespace disconnect ('1').
    EXPECT_EQ(res->body, "41");
    // The close comes in a poll of its own, after the packets before it were taken.
    res = client().Get(session_query(sid));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    EXPECT_EQ(sio_->session_count(), 0u);
    // An emit to a sid that is no longer connected reports false and does not throw.
    EXPECT_FALSE(sio_->emit(socket_sid, "late"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex_);
        return !disconnects_.empty();
    }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(disconnects_, std::vector<std::string>{socket_sid + " server namespace disconnect"});
}

TEST_F(SioServerTest, SessionsPerAddressAreCapped) {
    SocketIoOptions o;
    o.max_sessions_per_loopback = 2;
    start(o);
    // A closed session gives its place back.
    ASSERT_EQ(client().Post(session_query(handshake()), "1", "text/plain")->status, 200);
    handshake();
    handshake();
    auto res = client().Get(path("EIO=4&transport=polling"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(error_body(res)["code"], 4);
    // A WebSocket handshake without a sid opens a session too, so it falls under the same bound
    // and gets the same code.
    auto ws = ws_handshake("EIO=4&transport=websocket");
    ASSERT_TRUE(ws) << "no HTTP answer";
    EXPECT_EQ(ws->status, 403);
    EXPECT_EQ(error_body(ws)["code"], 4);
}

// Handshakes from a LAN address fill the places open to all; once the application vouches for
// the address (the phone page opened with the pairing token), the places kept at the end of the
// table take it too, up to the table's bound.
TEST_F(SioServerTest, KeptPlacesOpenToAnAddressTheApplicationVouchesFor) {
    std::string why;
    // An empty result means that no such address could be set up here, and why then holds the
    // reason.
    const std::string lan = orbelo::test::enter_network_namespace(why);
    ORBELO_REQUIRE_PREREQUISITE(!lan.empty(), why);
    SocketIoOptions o;
    // Six places with two kept leave 6 - 2 = 4 open to all. The bound of 8 per address lies above
    // the whole table, so it cannot cause any of the refusals below.
    o.max_sessions = 6;
    o.reserved_sessions = 2;
    o.max_sessions_per_address = 8;
    start(o, lan);
    auto status = [&] {
        auto res = client().Get(path("EIO=4&transport=polling"));
        // 0 stands for no answer at all and so equals none of the expected statuses.
        return res ? res->status : 0;
    };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(status(), 200) << i;
    EXPECT_EQ(status(), 403);
    // From here the address may use the two kept places as well: two more handshakes pass, 4 + 2 =
    // 6, and the seventh session is refused.
    sio_->keep_room_for(lan);
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(status(), 403) << "the table's bound holds";
    EXPECT_EQ(sio_->session_count(), 6u);
}

TEST_F(SioServerTest, GuardRefusalIsAnsweredAsTheFrameDecides) {
    start({});
    // The guard refuses every request; its status and body must reach the client unchanged on both
    // transports.
    sio_->set_guard([](const mg_connection*) {
        return std::optional<GuardRefusal>(GuardRefusal{403, "application/json", "{\"error\":\"Acces refuse\"}"});
    });
    auto res = client().Get(path("EIO=4&transport=polling"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "{\"error\":\"Acces refuse\"}");
    auto ws = ws_handshake("EIO=4&transport=websocket");
    ASSERT_TRUE(ws) << "no HTTP answer";
    EXPECT_EQ(ws->status, 403);
    EXPECT_EQ(ws->body, "{\"error\":\"Acces refuse\"}");
    // The guard is asked before a session is made, so refused handshakes leave nothing behind.
    EXPECT_EQ(sio_->session_count(), 0u);
}

TEST_F(SioServerTest, ConnectRefusalSendsConnectError) {
    start({});
    sio_->on_connect([](const ConnectRequest& req) {
        if (req.auth.is_object() && req.auth.value("token", "") == "good") return ConnectVerdict::accept();
        return ConnectVerdict::refuse("unauthorized");
    });
    std::string sid = handshake();
    // The post is answered 200 because the packet itself was well formed; the refusal comes in the
    // next poll as "44", a message holding a connect error.
    ASSERT_EQ(client().Post(session_query(sid), "40{\"token\":\"bad\"}", "text/plain")->status, 200);
    auto res = client().Get(session_query(sid));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "44{\"message\":\"unauthorized\"}");
    // Refusing the namespace leaves the Engine.IO session open, so the same client may try again
    // with other credentials.
    ASSERT_EQ(client().Post(session_query(sid), "40{\"token\":\"good\"}", "text/plain")->status, 200);
    res = client().Get(session_query(sid));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.substr(0, 9), "40{\"sid\":");
}

TEST_F(SioServerTest, EventsEmittedDuringConnectFollowTheConnectPacket) {
    start({});
    sio_->on_connect([this](const ConnectRequest& req) {
        // Emitted before the verdict is returned, when the client has not yet been told that it is
        // connected.
        sio_->emit(req.sid, "connected", Json{{"status", "ok"}});
        return ConnectVerdict::accept();
    });
    std::string sid = handshake();
    ASSERT_EQ(client().Post(session_query(sid), "40", "text/plain")->status, 200);
    std::string body;
    // The connect reply and the event may come in one poll or in two. The bodies are joined with
    // the payload separator until the event appears, so the later checks do not depend on the
    // timing.
    ASSERT_TRUE(wait_until([&] {
        auto res = client().Get(session_query(sid));
        if (res) body += res->body + "\x1e";
        return body.find("connected") != std::string::npos;
    }));
    // The last separator is cut off, since an empty packet after it would make the whole payload
    // malformed.
    auto packets = decode_polling_payload(body.substr(0, body.size() - 1));
    ASSERT_TRUE(packets);
    ASSERT_GE(packets->size(), 2u);
    // The data no longer has the Engine.IO type digit, so a leading "0" is the Socket.IO connect
    // packet, and it must come before the event.
    EXPECT_EQ((*packets)[0].data.substr(0, 1), "0");
    EXPECT_EQ((*packets)[1].data, "2[\"connected\",{\"status\":\"ok\"}]");
}

TEST(SioWorkerPool, CallsRunSideBySideAndThreadsEnd) {
    auto pool = WorkerPool::create(8, 50ms);
    constexpr int CALLS = 4;
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> finished{0};
    for (int i = 0; i < CALLS; ++i) {
        pool->post([&] {
            // Waiting on the condition variable gives up the mutex, so the calls can all be inside
            // this block together although each one locks it.
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            // Every call waits for all the others: only separate threads get past this.
            cv.wait_for(lock, WAIT_BOUND, [&] { return started == CALLS; });
            ++finished;
        });
    }
    {
        std::unique_lock lock(mutex);
        // The pool is stopped only once all the calls have started, so none of them can still be
        // queued at that point.
        ASSERT_TRUE(cv.wait_for(lock, WAIT_BOUND, [&] { return started == CALLS; }));
    }
    pool->stop(WAIT_BOUND);
    // Every call must have returned, not just started, by the time stop() is back; the calls use
    // this function's locals by reference.
    EXPECT_EQ(finished, CALLS);
    EXPECT_EQ(pool->thread_count(), 0u);
    // A stopped pool refuses new calls and says so through the return value.
    EXPECT_FALSE(pool->post([] {}));
}

TEST(SioWorkerPool, ABlockedCallDoesNotHoldUpTheCallsBehindIt) {
    auto pool = WorkerPool::create(8, 50ms, 200us);
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> done{0};
    std::atomic<bool> first_released{false};
    // The first call holds the only thread there is until the last call has run.
    pool->post([&] {
        std::unique_lock lock(mutex);
        // Stores whether the wait ended through the release or through the time-out; a pool that
        // kept later calls behind this one would leave false here.
        first_released = cv.wait_for(lock, WAIT_BOUND, [&] { return released; });
    });
    constexpr int LATER = 20;
    for (int i = 0; i < LATER; ++i) pool->post([&] { ++done; });
    // Posted last, so the first call can be released only if the pool runs calls on another thread
    // while the first one is blocked.
    pool->post([&] {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The wait tests the flag first, so a release that happened before this point is noticed
        // too.
        ASSERT_TRUE(cv.wait_for(lock, WAIT_BOUND, [&] { return released; }));
    }
    pool->stop(WAIT_BOUND);
    EXPECT_TRUE(first_released);
    EXPECT_EQ(done, LATER);
    EXPECT_EQ(pool->thread_count(), 0u);
}

TEST(SioWorkerPool, NoCallIsLeftBehindWhenManyThreadsPost) {
    auto pool = WorkerPool::create(4, 20ms);
    constexpr int POSTERS = 8;
    // Eight posters with 5000 calls each make 40000, and a single lost call keeps the final count
    // from being reached.
    constexpr int EACH = 5000;
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p) {
        // p is captured by value because the loop goes on changing it while the threads run.
        posters.emplace_back([&, p] {
            // Adding p to the index staggers the pauses: poster 0 rests at 0, 997, 1994 and so on,
            // poster 1 at 996, 1993 and so on, so the posters do not all fall silent at the same
            // index.
            for (int i = 0; i < EACH; ++i) {
                pool->post([&] {
                    // The atomic increment gives each call a different number, so exactly one of
                    // them sees 40000 and notifies.
                    if (++done == POSTERS * EACH) {
                        // Without the lock, the notification could fall between the waiter's test
                        // of the count and its going to sleep, and be missed.
                        std::lock_guard lock(mutex);
                        cv.notify_all();
                    }
                });
                // Now and then a pause long enough for the threads to go to sleep.
                if ((i + p) % 997 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    }
    // After the joins every call has been posted; what remains is to wait for the pool to run
    // them.
    for (auto& t : posters) t.join();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, WAIT_BOUND, [&] { return done == POSTERS * EACH; })) << done;
    }
    pool->stop(WAIT_BOUND);
    // The idle threads must end too, not only those that were running a call.
    EXPECT_EQ(pool->thread_count(), 0u);
}
