#pragma once
// A fake of Microsoft Graph v1.0 on FakeHttpServer, in memory: mail folders and messages with
// the OData options this program sends ($top, $select, $filter, $count, $search), drafts
// (create, createReply, PATCH), calendar view and events. Answers are Graph's own shapes
// (collections under "value", errors as {"error": {code, message}}); the bearer token is
// checked; raw request targets are recorded.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

using GraphJson = nlohmann::ordered_json;

inline constexpr const char* FAKE_GRAPH_TOKEN = "fake-graph-access-token";

class FakeGraph {
public:
    struct Message {
        std::string id;
        std::string conversation_id;
        std::string folder = "inbox";  // inbox, sentitems, drafts
        std::string subject;
        std::string from_name, from_address;
        std::vector<std::string> to;
        std::string received;  // ISO 8601 UTC, "2026-12-15T09:30:00Z"
        bool is_read = false;
        std::string body_type = "text";  // text or html
        std::string body;
        std::string preview;
        bool has_attachments = false;
        std::vector<std::pair<std::string, std::string>> headers;  // internetMessageHeaders
        bool omit_subject = false;
    };

    explicit FakeGraph(std::string token = FAKE_GRAPH_TOKEN);
    ~FakeGraph();
    void start();
    void stop();
    // The Graph root, "http://127.0.0.1:<port>/v1.0".
    std::string url() const { return http_.url() + "/v1.0"; }
    int port() const { return http_.port(); }

    void add_message(Message m);  // listings give messages in the order added
    void add_event(GraphJson event);
    std::vector<GraphJson> drafts() const;  // created or updated, as stored
    std::vector<GraphJson> events() const;
    // The next answer of the route matching `path_prefix` (after /v1.0) is this raw body.
    void push_raw(const std::string& path_prefix, int status, const std::string& body);
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    std::vector<std::string> targets() const;
    void clear_requests();

    static GraphJson message_json(const Message& m);

private:
    bool raw_answer(const std::string& path, httplib::Response& res);
    void list(const httplib::Request& req, httplib::Response& res, const std::string& folder);

    std::string token_;
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<GraphJson> drafts_;
    std::vector<GraphJson> events_;
    std::vector<std::string> targets_;
    struct Raw {
        std::string prefix;
        int status;
        std::string body;
    };
    std::vector<Raw> raw_;
    int next_id_ = 1;
};

}  // namespace orbelo::test
