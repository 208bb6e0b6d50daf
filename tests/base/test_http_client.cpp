/*
 * Runs http_request, http_stream, the two encoders and the TLS set-up against real servers on
 * loopback, so sockets, libcurl and OpenSSL take part. A typical case registers handlers on the
 * fixture's fake server, starts it, builds a request from its URL, then checks the reply and
 * sometimes what the server recorded. Handlers that must stall block on a gate, which teardown
 * opens before it stops the server. Failures come back as a value with a kind, a message and a
 * detail, while an exception thrown in a chunk callback reaches the caller. Cases that depend on
 * SSL_CERT_FILE do their checking in child processes.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/tls.hpp"
#include "fakes/fake_http.hpp"
#include "support/env_guard.hpp"
#include "support/serve_http.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

// Bound for anything a test waits on; never reached when the code works.
constexpr auto WAIT_BOUND = 30s;

// Holds server handlers until the test ends.
class Gate {
public:
    // Nothing sets open_ back to false, so a handler that arrives after this call passes straight
    // through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and an open() that came before the wait. The
        // result is dropped: after WAIT_BOUND the handler simply goes on, so a stuck test ends
        // instead of hanging.
        cv_.wait_for(lock, WAIT_BOUND, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the zero initialisation, which asks the kernel to pick a free
        // port.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind failed");
        // bind() does not write the chosen port back into addr; getsockname() does, so it has to
        // run before sin_port is read.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port comes in network byte order. Bytes 1F 90 mean 8080, but a little-endian host
        // reading them directly would see 36895.
        port_ = ntohs(addr.sin_port);
    }
    // The socket stays open for the object's whole life. That keeps the port taken, so no other
    // program can bind it and answer in the middle of a test.
    ~ClosedPort() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
protected:
    // The gate opens first because a handler parked in wait() must return before its server thread
    // can finish. GoogleTest also runs this after a failed ASSERT, so an early exit from a test
    // still frees its handlers.
    void TearDown() override {
        gate_.open();
        server_.stop();
    }
    // The method keeps its default, which the server sees as GET. Tests call this once the server
    // has been started.
    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server_.url() + path;
        return r;
    }

    // Declared before server_, so it is destroyed after it and handlers that captured the fixture
    // never see a dead gate.
    Gate gate_;
    FakeHttpServer server_;
};

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotErrors) {
    // matches[1] is the captured number: /status/404 answers with status 404, X-Reply "r404" and
    // body "body 404".
    server_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_header("X-Reply", "r" + std::string(req.matches[1]));
        res.set_content("body " + std::string(req.matches[1]), "text/plain");
    });
    server_.start();

    // These statuses may all carry a body. A 204 would not fit, as it has none to compare.
    for (long status : {200L, 201L, 404L, 429L, 500L, 503L}) {
        SCOPED_TRACE(status);
        const auto res = http_request(get("/status/" + std::to_string(status)));
        // The result is true whenever a response arrived, whatever its status; a 503 is still a
        // value here.
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->ok(), status < 300);
        EXPECT_EQ(res->body, "body " + std::to_string(status));
        EXPECT_EQ(res->header("x-reply"), "r" + std::to_string(status));
        EXPECT_EQ(res->header("Content-Type"), "text/plain");
    }
}

TEST_F(HttpClientTest, PostSendsBodyHeadersAndBearer) {
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content("got " + req.body, "application/json");
    });
    server_.start();

    // The query is already percent-encoded and must go out unchanged: the server decodes x%20y
    // once to "x y" and records the path without the query.
    HttpRequest r = get("/echo?a=1&b=x%20y");
    r.method = "POST";
    r.body = R"({"k":"v"})";
    r.headers = {{"Content-Type", "application/json"}, {"X-Custom", "c1"}};
    // The client turns this into an Authorization header of the form "Bearer tok-123", sent beside
    // the entries in headers.
    r.bearer = "tok-123";
    const auto res = http_request(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"(got {"k":"v"})");

    const auto seen = server_.requests();
    // ASSERT rather than EXPECT, since the lines below index seen[0]. A count of one also shows
    // that the POST was not repeated.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/echo");
    EXPECT_EQ(seen[0].query.at("b"), "x y");
    EXPECT_EQ(seen[0].body, R"({"k":"v"})");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-custom"), "c1");
}

TEST_F(HttpClientTest, MethodsWithoutBodyAndWithBody) {
    server_.server().Delete("/item", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.server().Put(
        "/item", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server_.start();

    HttpRequest del = get("/item");
    // HTTP methods are case-sensitive, so reaching the Delete route and being recorded as "DELETE"
    // shows that the client upper-cases the method.
    del.method = "delete";
    const auto d = http_request(del);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->status, 204);

    HttpRequest put = get("/item");
    put.method = "PUT";
    put.body = "new";
    const auto p = http_request(put);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->body, "new");
    EXPECT_EQ(server_.requests().at(0).method, "DELETE");
}

TEST_F(HttpClientTest, MultipartFieldsAndFilePartArrive) {
    // The handler runs on a server thread, so files is shared between two threads and needs the
    // lock on both sides.
    std::mutex mutex;
    httplib::MultipartFormDataMap files;
    server_.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        files = req.files;
        res.set_content("ok", "text/plain");
    });
    server_.start();

    // The explicit length keeps the embedded NUL; without it the string would stop after "RIFF" at
    // 4 bytes. Fourteen covers the 13 written bytes and the literal's closing NUL, so the upload
    // must be carried by length, not as a C string.
    const std::string audio("RIFF\0\x01\xff\xfe data", 14);
    HttpRequest r = get("/upload");
    r.method = "POST";
    // Each part gives name, content, file name and content type. An empty file name makes a plain
    // form field, which arrives with an empty filename.
    r.multipart = {
        {"model", "voxtral-mini", "", ""}, {"file", audio, "audio.wav", "audio/wav"}, {"language", "fr", "", ""}};
    const auto res = http_request(r);
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->status, 200);

    std::lock_guard lock(mutex);
    // The lookups below dereference find() without a check, so a missing part has to end the test
    // here.
    ASSERT_TRUE(files.count("model") && files.count("file") && files.count("language"));
    EXPECT_EQ(files.find("model")->second.content, "voxtral-mini");
    EXPECT_EQ(files.find("model")->second.filename, "");
    EXPECT_EQ(files.find("language")->second.content, "fr");
    const auto& file = files.find("file")->second;
    EXPECT_EQ(file.filename, "audio.wav");
    EXPECT_EQ(file.content_type, "audio/wav");
    EXPECT_EQ(file.content, audio);
}

TEST_F(HttpClientTest, HeaderNamesLowerCasedAndLastResponseKept) {
    server_.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-First-Hop", "1");
        res.set_redirect("/new");
    });
    server_.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Final-Header", "yes");
        // httplib adds a header on each set_header call, so two X-Dup lines are sent; the client
        // is expected to keep the later one, "b".
        res.set_header("X-Dup", "a");
        res.set_header("X-Dup", "b");
        res.set_content("final", "text/plain");
    });
    server_.start();

    HttpRequest r = get("/old");
    // The client now receives two header blocks, the 302 from /old and the 200 from /new. Only the
    // second may remain, so X-First-Hop has to be gone.
    r.follow_redirects = true;
    const auto res = http_request(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "final");
    // The map's keys are stored in lower case, so a direct count() needs the lower-case name,
    // while header() accepts any casing.
    EXPECT_EQ(res->headers.count("x-final-header"), 1u);
    EXPECT_EQ(res->headers.count("X-Final-Header"), 0u);
    EXPECT_EQ(res->header("X-FINAL-header"), "yes");
    EXPECT_EQ(res->header("x-dup"), "b");
    // A header dropped with the first hop and one never sent both read as "", so header() cannot
    // tell absent from empty.
    EXPECT_EQ(res->header("x-first-hop"), "");
    EXPECT_EQ(res->header("absent"), "");

    // Redirects are not followed by default: the 302 itself is the answer, with its own headers
    // intact.
    const auto unfollowed = http_request(get("/old"));
    ASSERT_TRUE(unfollowed) << unfollowed.error().message;
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->header("location"), "/new");
    EXPECT_EQ(unfollowed->header("x-first-hop"), "1");
}

TEST_F(HttpClientTest, ExpectContinueKeepsFinalHeaders) {
    server_.server().Post("/big", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Size", std::to_string(req.body.size()));
    });
    server_.start();

    HttpRequest r = get("/big");
    r.method = "POST";
    r.body = std::string(2000, 'x');
    // This makes the server send an interim 100 response before the real one. The client must not
    // take that first header block for the answer, or the status would be 100 and X-Size would be
    // missing.
    r.headers = {{"Expect", "100-continue"}};
    const auto res = http_request(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("x-size"), "2000");
}

TEST(HttpClient, RefusedConnectionIsNetworkError) {
    ClosedPort closed;
    HttpRequest r;
    r.url = closed.url() + "/x";
    const auto res = http_request(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::network);
    // A sentence for the user; libcurl's English stays in the detail.
    EXPECT_EQ(res.error().message, "Connexion impossible: service injoignable");
    // Code 7 is libcurl's CURLE_COULDNT_CONNECT.
    EXPECT_NE(res.error().detail.find("curl 7"), std::string::npos) << res.error().detail;
}

TEST(HttpClient, OnlyHttpAddressesAreFetched) {
    HttpRequest r;
    // libcurl can support file URLs itself, so without a limit on schemes this could read a local
    // file and succeed. The refusal has the same kind as a failed connection.
    r.url = "file:///etc/hostname";
    const auto res = http_request(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::network);
}

TEST_F(HttpClientTest, SilentServerGivesReadTimeout) {
    server_.server().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
        gate_.wait();
        res.set_content("late", "text/plain");
    });
    server_.start();

    HttpRequest r = get("/silent");
    // Far below WAIT_BOUND, so the client gives up while the handler is still blocked and no byte
    // of the response has been sent.
    r.read_timeout = 200ms;
    const auto res = http_request(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::timeout);
    EXPECT_EQ(res.error().message, "Délai de réponse dépassé");
}

TEST_F(HttpClientTest, SteadyStreamOutlivingReadTimeoutCompletes) {
    // Each gap is well under the read time-out while the whole body takes longer than it.
    static constexpr int CHUNKS = 6;
    static constexpr auto GAP = 200ms;
    server_.server().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        // The provider runs after this handler has returned, so the counter lives on the heap and
        // is owned by the provider. Each request gets a fresh one.
        auto sent = std::make_shared<int>(0);
        res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
            if (*sent == CHUNKS) {
                sink.done();
                return true;
            }
            if (*sent > 0) std::this_thread::sleep_for(GAP);  // the server's pace, the case under test
            ++*sent;
            return sink.write("x", 1);
        });
    });
    server_.start();

    HttpRequest r = get("/trickle");
    // That is 600 ms. The first chunk has no pause, so six chunks bring five gaps, about 1000 ms
    // in all. A limit on the total time would cut the transfer, but one that restarts whenever
    // data arrives never sees more than about 200 ms.
    r.read_timeout = 3 * GAP;
    const auto res = http_request(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, std::string(CHUNKS, 'x'));
}

class HttpStreamTest : public HttpClientTest {
protected:
    // Both routes are registered before the server starts, so tests built on this fixture must not
    // start it again.
    void SetUp() override {
        server_.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Stream", "yes");
            auto next = std::make_shared<int>(0);
            res.set_chunked_content_provider("text/event-stream", [next](size_t, httplib::DataSink& sink) {
                if (*next == 10) {
                    sink.done();
                    return true;
                }
                // The post-increment numbers the lines chunk-0 to chunk-9; the call that finds 10
                // ends the body.
                const auto line = "chunk-" + std::to_string((*next)++) + "\n";
                return sink.write(line.data(), line.size());
            });
        });
        // One chunk, then nothing until the test ends.
        server_.server().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            auto step = std::make_shared<int>(0);
            res.set_chunked_content_provider("text/plain", [this, step](size_t, httplib::DataSink& sink) {
                // Step by step: the first call writes "first" and leaves step at 1. The second
                // raises it to 2, blocks on the gate and then writes "second". The third finds the
                // gate already open, sees 3 and ends the body.
                if ((*step)++ == 0) return sink.write("first", 5);
                gate_.wait();
                if (*step == 2) return sink.write("second", 6);
                sink.done();
                return true;
            });
        });
        server_.start();
    }
};

TEST_F(HttpStreamTest, ChunksArriveInOrderAfterStatusAndHeaders) {
    std::string received;
    long status_at_headers = 0;
    std::string header_at_headers;
    bool chunk_before_headers = false;
    const auto res = http_stream(
        get("/stream"),
        [&](const HttpResponse& head) {
            status_at_headers = head.status;
            header_at_headers = head.header("x-stream");
            // Stays false only if no chunk was delivered before the headers callback ran.
            chunk_before_headers = !received.empty();
            return true;
        },
        [&](std::string_view chunk) {
            received += chunk;
            return true;
        });
    ASSERT_TRUE(res) << res.error().message;
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "chunk-" + std::to_string(i) + "\n";
    // The joined text is compared, not the number of callbacks, because the transport may split or
    // merge the server's writes.
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(chunk_before_headers);
    EXPECT_EQ(status_at_headers, 200);
    EXPECT_EQ(header_at_headers, "yes");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("content-type"), "text/event-stream");
    // Streamed data goes to the callback alone; the returned response carries just status and
    // headers.
    EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpStreamTest, ReturningFalseStopsTheTransfer) {
    int calls = 0;
    std::string received;
    // The server holds its second chunk until the test ends: only a real stop returns here.
    const auto res = http_stream(get("/held"), [&](std::string_view chunk) {
        ++calls;
        received += chunk;
        return false;
    });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(calls, 1);
    // rfind from position 0 tests for a prefix: "fi" passes as well as "first", since the first
    // chunk may arrive in pieces.
    EXPECT_EQ(std::string("first").rfind(received, 0), 0u) << received;
}

TEST_F(HttpStreamTest, RefusingTheHeadersStopsBeforeAnyChunk) {
    bool chunk_seen = false;
    const auto res = http_stream(
        get("/held"), [](const HttpResponse& head) { return head.status != 200; },
        [&](std::string_view) {
            chunk_seen = true;
            return true;
        });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
    EXPECT_FALSE(chunk_seen);
}

TEST_F(HttpStreamTest, ChunkCallbackExceptionReachesTheCaller) {
    // The explicit bool is needed because the body has no return statement, and void would be
    // deduced. The exception must keep its type on the way out instead of becoming an error value.
    EXPECT_THROW(http_stream(get("/stream"), [](std::string_view) -> bool { throw std::runtime_error("boom"); }),
                 std::runtime_error);
}

TEST(HttpClient, ErrorTextsNeverHoldSecrets) {
    ClosedPort closed;
    const std::string host_port = closed.url().substr(7);
    HttpRequest refused;
    refused.method = "POST";
    // The user info, query, bearer and body each hold a different marker, so a failure shows which
    // one leaked.
    refused.url = "http://user:pw-secret@" + host_port + "/v1/x?api_key=query-secret";
    refused.bearer = "sk-bearer-secret";
    refused.body = "body-secret";

    HttpRequest injected = refused;
    injected.url = "http://" + host_port + "/";
    // A line break inside a header value would end that line and start a new header, here X-Evil.
    injected.bearer = "sk-bearer-secret\r\nX-Evil: 1";

    HttpRequest bad_header = refused;
    bad_header.headers = {{"X-Key", "value-secret\nX-Evil: 1"}};

    const struct {
        const char* name;
        HttpRequest request;
        ErrorKind kind;
    } cases[] = {
        {"refused", refused, ErrorKind::network},
        {"bearer with line break", injected, ErrorKind::invalid_input},
        {"header with line break", bad_header, ErrorKind::invalid_input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = http_request(c.request);
        ASSERT_FALSE(res);
        // The port refuses connections, so a request that got as far as connecting would report
        // network. Seeing invalid_input therefore shows that the line break was caught before
        // that.
        EXPECT_EQ(res.error().kind, c.kind);
        for (const auto& text : {res.error().message, res.error().detail}) {
            for (const char* secret : {"sk-bearer-secret", "body-secret", "pw-secret", "query-secret", "value-secret"})
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST(HttpClient, UrlAndFormEncoding) {
    // Letters, digits and "-._~" pass through; other bytes become % and two upper-case hex digits.
    // Encoding works on bytes, so "é" (C3 A9) gives two groups and "€" (E2 82 AC) three. The
    // length of 2 in the last row keeps its NUL, which would otherwise leave an empty string.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
        {"100%", "100%25"},
        {"é€", "%C3%A9%E2%82%AC"},
        {std::string("\0\n", 2), "%00%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;

    EXPECT_EQ(form_encode({}), "");
    // Keys are encoded like values, so "k=" becomes "k%3D", and an empty value still gets its "=".
    // Spaces turn into %20, not "+".
    EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"scope", "a b&c"}, {"k=", ""}}),
              "grant_type=refresh_token&scope=a%20b%26c&k%3D=");
}

TEST(FakeHttpServer, RecordsEveryRequest) {
    FakeHttpServer fake;
    fake.server().Post(
        "/things", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    fake.start();

    HttpRequest missing;
    // No route matches this path, yet the request has to be recorded along with its 404.
    missing.url = fake.url() + "/nothing?x=1&y=two%20words";
    missing.headers = {{"X-Mixed-Case", "M"}};
    const auto a = http_request(missing);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 404);

    HttpRequest post;
    post.method = "POST";
    post.url = fake.url() + "/things";
    post.body = "payload";
    ASSERT_TRUE(http_request(post));

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/nothing");
    EXPECT_EQ(seen[0].query.at("x"), "1");
    EXPECT_EQ(seen[0].query.at("y"), "two words");
    EXPECT_EQ(seen[0].header("x-mixed-case"), "M");
    EXPECT_EQ(seen[0].header("X-MIXED-CASE"), "M");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "payload");

    fake.clear_requests();
    EXPECT_TRUE(fake.requests().empty());
    fake.stop();
    // Calling stop() again on a stopped server must do no harm.
    fake.stop();
}

// --- TLS -------------------------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1, written as PEM files.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago until an hour from now. The certificate is made afresh for each use,
    // so it cannot expire between runs.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the key signs its own certificate, so a client can
    // trust it only by having it in the bundle.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The client checks the address in the URL against the alternative name, so the IP entry is
    // needed for the connection to verify. CA:TRUE marks the certificate as an authority, fit to
    // stand in a trust bundle.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so ext still belongs to this loop.
        X509_EXTENSION_free(ext);
    }
    // The signature covers the fields set above; changing one of them afterwards would invalidate
    // it.
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(key_path.c_str(), "w");
    // No cipher and no passphrase: the key is written in plain PEM so the server can load it
    // without a prompt.
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Serves https://127.0.0.1:<port>/hello on a thread.
class FakeHttpsServer {
public:
    // The PEM files must exist by now, because the SSLServer constructor loads them.
    FakeHttpsServer(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
        server_.Get("/hello",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        // Binding before the thread starts means the port is known by the time url() can be
        // called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = orbelo::test::serve_in_background(server_);
    }
    ~FakeHttpsServer() {
        // The thread serves until stop(), so joining first would block forever.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hello"; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// ca_bundle_path() is fixed at first use: these cases check it in a fresh process (the
// death-test child), which removes its own temporary folder before leaving.
class TlsTest : public ::testing::Test {
protected:
    // In this style the child runs the test binary again from the start instead of continuing from
    // a fork. It repeats SetUp and the test body up to its own EXPECT_EXIT, with no CA path
    // resolved yet and with its own folder and server.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    [[noreturn]] void exit_child(bool ok) {
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        // _Exit skips destructors, which is why the folder is removed by hand. The exit code
        // carries the verdict to the parent, and the error_code overload keeps a failed removal
        // from throwing.
        std::_Exit(ok ? 0 : 1);
    }
    test::TempDir dir_;
    test::EnvGuard env_;
};

TEST_F(TlsTest, SslCertFileIsTheTrustWhenItExists) {
    // An empty file is enough: the path is chosen because the file exists, not for what it holds.
    const auto bundle = dir_.write("bundle.pem", "");
    env_.set("SSL_CERT_FILE", bundle.string());
    EXPECT_EXIT(exit_child(ca_bundle_path() == bundle.string()), ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsTest, MissingSslCertFileFallsBackToTheSystemBundle) {
    env_.set("SSL_CERT_FILE", (dir_ / "absent.pem").string());
    // An empty path is accepted too, so the test also passes on a machine with no system bundle.
    EXPECT_EXIT(
        {
            const std::string& path = ca_bundle_path();
            std::error_code ec;
            const bool ok =
                path != (dir_ / "absent.pem").string() && (path.empty() || std::filesystem::is_regular_file(path, ec));
            exit_child(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsTest, SharedContextVerifiesPeersFromTls12) {
    SSL_CTX* ctx = get_ssl_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_ssl_context(), ctx);
    // The mode is a set of flags, so the bit is tested instead of comparing the whole value.
    EXPECT_TRUE(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
}

TEST_F(TlsTest, HttpsTrustsOnlyTheBundle) {
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    write_self_signed(cert, key);
    FakeHttpsServer https(cert, key);
    HttpRequest r;
    r.url = https.url();

    // The system bundle does not hold the test certificate.
    env_.unset("SSL_CERT_FILE");
    EXPECT_EXIT(
        {
            const auto res = http_request(r);
            exit_child(!res && res.error().kind == ErrorKind::network);
        },
        ::testing::ExitedWithCode(0), "");

    // The child for the next check runs this body again and passes over the first EXPECT_EXIT, so
    // the variable names the certificate that the child itself wrote and serves.
    env_.set("SSL_CERT_FILE", cert);
    EXPECT_EXIT(
        {
            const auto res = http_request(r);
            exit_child(res && res->body == "secure");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbelo
