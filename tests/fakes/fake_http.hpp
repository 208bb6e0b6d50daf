#pragma once
// In-process fake HTTP servers for tests: cpp-httplib bound to a free loopback port,
// serving on a thread of its own, recording every request it answers.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbelo::test {

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string header(const std::string& name) const;  // any case; empty when absent
};

class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Register routes on this before start().
    httplib::Server& server() { return server_; }
    // Binds 127.0.0.1 on a free port and returns once the server accepts connections.
    void start();
    void stop();
    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace orbelo::test
