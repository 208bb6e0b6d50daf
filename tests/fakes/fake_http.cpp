#include "fakes/fake_http.hpp"

#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "support/wait.hpp"

namespace orbelo::test {

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(10);

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The library builds statics of its own at the first request of a kind (the multipart parser's
// patterns). Built once here, on a server of its own whose answer is read before any fake
// serves, they are ordered before every later request for ThreadSanitizer, which cannot see a
// guarded initialisation inside a library not built for it; otherwise the first request of two
// served side by side would race with the second.
void warm_up_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        httplib::Server server;
        server.Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return;
        std::thread serving([&] { server.listen_after_bind(); });
        if (wait_until([&] { return server.is_running(); }, START_TIMEOUT)) {
            httplib::Client client("127.0.0.1", port);
            const httplib::MultipartFormDataItems items = {{"file", "x", "a.wav", "audio/wav"}};
            (void)client.Post("/", items);
        }
        server.stop();
        serving.join();
    });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

FakeHttpServer::FakeHttpServer() {
    // Recorded just before the answer is written, once the body has been read, so a client
    // that has its answer always finds its request here.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [key, value] : req.params) r.query[key] = value;
        for (const auto& [key, value] : req.headers) r.headers.emplace(key, value);
        r.body = req.body;
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start() {
    if (thread_.joinable()) return;
    warm_up_library();
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!wait_until([this] { return server_.is_running(); }, START_TIMEOUT)) {
        server_.stop();
        thread_.join();
        throw std::runtime_error("FakeHttpServer: server did not start");
    }
}

void FakeHttpServer::stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace orbelo::test
