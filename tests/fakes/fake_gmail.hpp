#pragma once
// A fake of the Gmail API v1 and the Google Calendar API v3 on FakeHttpServer, in memory:
// message listing with the search terms this program sends, metadata and full reads, drafts,
// calendar events. Answers are the services' own shapes (errors as {"error": {code, message,
// status}}); the bearer token is checked; raw request targets are recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

using GmailJson = nlohmann::ordered_json;

inline constexpr const char* FAKE_GOOGLE_TOKEN = "fake-google-access-token";

class FakeGmail {
public:
    struct Message {
        std::string id;
        std::string thread_id;
        std::vector<std::string> labels;  // INBOX, UNREAD, SENT, CATEGORY_PROMOTIONS...
        long long internal_date_ms = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string snippet;
        GmailJson payload_body = GmailJson::object();  // extra payload fields (mimeType, body, parts)
    };

    explicit FakeGmail(std::string token = FAKE_GOOGLE_TOKEN);
    ~FakeGmail();
    void start();
    void stop();
    std::string url() const { return http_.url(); }
    int port() const { return http_.port(); }

    void add_message(Message m);  // newest first in listings: add in the order to list
    std::vector<GmailJson> drafts() const;
    std::vector<GmailJson> events() const;
    void add_event(GmailJson event);
    // The next answer of a route whose path starts with `path_prefix` is this raw body.
    void push_raw(const std::string& path_prefix, int status, const std::string& body);
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    std::vector<std::string> targets() const;  // raw request targets, encoding kept
    void clear_requests();

    // Encodes text as Gmail does for part data (base64url without padding).
    static std::string b64url(const std::string& bytes);

private:
    GmailJson message_json(const Message& m, const std::string& format,
                           const std::vector<std::string>& meta_headers) const;
    bool matches(const Message& m, const std::string& q) const;

    std::string token_;
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<GmailJson> drafts_;
    std::vector<GmailJson> events_;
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
