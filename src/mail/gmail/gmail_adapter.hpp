#pragma once
// The Gmail API v1 and Google Calendar API v3 behind the mail core, over the shared HTTP
// client, with the access token it is given (never refreshed or stored here).
#include <chrono>
#include <functional>
#include <string>

#include "mail/mail_core.hpp"

namespace orbelo::mail {

// Base addresses, each overridable from the process environment only.
inline constexpr const char* GMAIL_DEFAULT_BASE_URL = "https://gmail.googleapis.com";
inline constexpr const char* GMAIL_BASE_URL_ENV = "ORBELO_GMAIL_BASE_URL";
inline constexpr const char* GOOGLE_CALENDAR_DEFAULT_BASE_URL = "https://www.googleapis.com";
inline constexpr const char* GOOGLE_CALENDAR_BASE_URL_ENV = "ORBELO_GOOGLE_CALENDAR_BASE_URL";
std::string gmail_base_url();
std::string google_calendar_base_url();

inline constexpr std::size_t BODY_MAX_CHARS = 500;
inline constexpr const char* GMAIL_INBOX_FILTER = "in:inbox -category:promotions -category:social";
inline constexpr std::chrono::milliseconds GOOGLE_READ_TIMEOUT{30000};

// "Marie Dupont <m@x.fr>" -> name, address; a bare address gives a name from its local part.
std::pair<std::string, std::string> parse_sender(const std::string& from);
// Plain text of a raw Gmail message (at most BODY_MAX_CHARS, cut with the core's marker).
std::string gmail_plain_text(const Json& raw);

class GmailAdapter : public MailAdapter {
public:
    explicit GmailAdapter(std::string access_token, std::string gmail_base = gmail_base_url(),
                          std::string calendar_base = google_calendar_base_url());

    std::string name() const override { return "gmail"; }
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

    // The clock of relative dates and windows (tests fix it).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

private:
    Json call(const std::string& method, const std::string& url, const std::string& body = {});
    std::pair<std::vector<Json>, long long> list_meta(const std::string& query, int max_results);
    std::string messages_url() const;

    std::string token_;
    std::string gmail_base_;
    std::string calendar_base_;
};

// The connector: describe() and run(inputs), the answer of an action after its progress.
ConnectorDescription gmail_describe();
ConnectorResult gmail_run(const Json& inputs, const ProgressSink& progress = {}, const ActionContext& context = {});

}  // namespace orbelo::mail
