#pragma once
// Microsoft Graph v1.0 behind the mail core (Outlook mail and calendar), over the shared HTTP
// client, with the access token it is given (never refreshed or stored here).
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail_core.hpp"

namespace orbelo::mail {

// The Graph root, overridable from the process environment only.
inline constexpr const char* GRAPH_DEFAULT_BASE_URL = "https://graph.microsoft.com/v1.0";
inline constexpr const char* GRAPH_BASE_URL_ENV = "ORBELO_GRAPH_BASE_URL";
std::string graph_base_url();

inline constexpr std::chrono::milliseconds GRAPH_REQUEST_TIMEOUT{20000};
inline constexpr std::size_t OUTLOOK_BODY_MAX_CHARS = 500;
inline constexpr const char* OUTLOOK_META_SELECT =
    "id,subject,from,toRecipients,receivedDateTime,importance,internetMessageHeaders,bodyPreview,"
    "conversationId";
inline constexpr const char* OUTLOOK_FULL_SELECT =
    "id,subject,from,toRecipients,receivedDateTime,body,hasAttachments,conversationId";
// isAllDay is read so that an all-day event is spoken as its date.
inline constexpr const char* OUTLOOK_EVENT_SELECT = "id,subject,start,location,attendees,isAllDay";

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The minimal Graph client: the bearer token only, one request at a time. Errors are thrown
// as std::runtime_error with "Graph HTTP {status}: {excerpt}" or "Graph ... failed: {error}".
class GraphSession {
public:
    explicit GraphSession(std::string access_token, std::string base = graph_base_url());
    Json get(const std::string& path, const QueryParams& params = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {});
    Json post(const std::string& path, const Json& payload);
    Json patch(const std::string& path, const Json& payload);

private:
    Json send(const std::string& method, const std::string& path, const QueryParams& params,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& body, bool lenient_json);
    std::string token_;
    std::string base_;
};

// A text put inside the double quotes of a $search value.
std::string graph_search_phrase(const std::string& text);

class OutlookAdapter : public MailAdapter {
public:
    explicit OutlookAdapter(std::string access_token, std::string base = graph_base_url());

    std::string name() const override { return "outlook"; }
    std::pair<std::vector<Json>, long long> list_inbox(const std::string& scope, const std::string& periode,
                                                       int max_results) override;
    std::pair<std::vector<Json>, long long> search(const std::string& query, int max_results) override;
    std::optional<std::string> find_id(const std::string& from_name, int index) override;
    std::optional<Json> get_full(const std::string& email_id) override;
    std::map<std::string, std::string> triage_headers(const Json& raw) override;
    MailEntry normalize_meta(const Json& raw) override;
    MailDetail normalize_full(const Json& raw) override;
    std::map<std::string, int> reply_history() override;
    std::string create_draft(const std::string& to, const std::string& subject, const std::string& body,
                             const std::string& reply_to_id) override;
    std::vector<CalendarEvent> list_events(const std::string& periode) override;
    std::string create_event(const std::string& titre, const std::string& debut, int duree_min,
                             const std::vector<std::string>& invites) override;

    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

private:
    GraphSession session_;
};

// Plain text of a Graph message (at most OUTLOOK_BODY_MAX_CHARS, cut with the core's marker).
std::string outlook_plain_text(const Json& raw);
// A Graph calendar start {dateTime, timeZone} as ISO 8601 with offset (UTC when none).
std::string graph_start_iso(const std::string& date_time);

ConnectorDescription outlook_describe();
ConnectorResult outlook_run(const Json& inputs, const ProgressSink& progress = {}, const ActionContext& context = {});

}  // namespace orbelo::mail
