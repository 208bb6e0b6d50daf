/*
 * Turns the mail core's adapter calls into Microsoft Graph requests and the JSON replies into the
 * core's mail, event and draft values. Requests go through GraphSession::send, which throws on
 * transport errors, HTTP errors and, except for PATCH, replies that are not a JSON object.
 * Collections then pass through values(), and most single fields through str() and member(), which
 * give an empty value where a field is absent or of another type. Query and event times go out in
 * UTC, and the present moment comes from the adapter's replaceable now member. Messages are
 * created as drafts and never sent. outlook_run hands the core a factory that builds an adapter
 * from a token.
 */
#include "mail/outlook/outlook_adapter.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "mail/gmail/gmail_adapter.hpp"
#include "mail/mail_text.hpp"

namespace orbelo::mail {

using Clock = std::chrono::system_clock;

namespace {

auto logger() { return get_logger("mail.outlook"); }

// The type is tested before get because converting a null or a number to std::string would throw;
// absent, null and non-string values thus all read as an empty string.
std::string str(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Returns a reference into j, or to one shared empty object, so calls can be nested without null
// checks. The result lives no longer than j: never pass a temporary and keep the reference.
const Json& member(const Json& j, const char* key) {
    static const Json none = Json::object();
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives UTC to the second with no zone suffix. Each caller adds what its target needs: "Z" in
// $filter, "+00:00" in utc_offset_iso, or a separate timeZone field for events.
std::string utc_seconds(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_offset_iso(Clock::time_point t) { return utc_seconds(t) + "+00:00"; }

// The messages of a Graph collection; a reply without a "value" list is malformed.
std::vector<Json> values(const Json& reply) {
    // The contains test must come before the [] lookups: on a const Json, operator[] with a
    // missing key is undefined behaviour instead of inserting one.
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array())
        throw std::runtime_error("Graph: reponse inattendue (liste 'value' absente)");
    // Entries are copied out, so the list stays valid after the reply is gone. Those that are not
    // objects are dropped, so the list may be shorter than the reply's.
    std::vector<Json> out;
    for (const auto& v : reply["value"])
        if (v.is_object()) out.push_back(v);
    return out;
}

// The total reported by Graph may exceed the page that was fetched. When the reply carries none,
// the number of messages in hand stands in for it.
long long count_of(const Json& reply, std::size_t fallback) {
    if (reply.is_object() && reply.contains("@odata.count") && reply["@odata.count"].is_number_integer())
        return reply["@odata.count"].get<long long>();
    return static_cast<long long>(fallback);
}

const std::vector<std::pair<std::string, std::string>> CONSISTENCY{{"ConsistencyLevel", "eventual"}};

// Adds the missing seconds before parsing. "2030-05-01T09:30" has 16 characters and gets ":00" at
// its end; "2030-05-01T09:30+02:00" gets it at index 16, before the offset. Other shapes go to
// parse_iso as they are, and a failed parse comes back as nullopt.
std::optional<Clock::time_point> parse_debut(const std::string& debut) {
    std::string text = trim(debut);
    if (text.size() == 16 && (text[10] == 'T' || text[10] == ' '))
        text += ":00";
    else if (text.size() > 16 && (text[16] == 'Z' || text[16] == '+' || text[16] == '-'))
        text.insert(16, ":00");
    return parse_iso(text);
}

std::string address_of(const Json& recipient) { return str(member(recipient, "emailAddress"), "address"); }

}  // namespace

// An environment variable that is set but empty counts as unset. Trailing slashes are removed
// because send() puts its own slash between base and path.
std::string graph_base_url() {
    const char* v = std::getenv(GRAPH_BASE_URL_ENV);
    std::string base = (v && *v) ? std::string(v) : std::string(GRAPH_DEFAULT_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Quotes and backslashes are escaped so that user text cannot close the phrase early: say "hi"
// becomes "say \"hi\"", outer quotes included. Percent-encoding is left to form_encode in send().
std::string graph_search_phrase(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return "\"" + out + "\"";
}

// ---- session ---------------------------------------------------------------------------------

GraphSession::GraphSession(std::string access_token, std::string base)
    : token_(std::move(access_token)), base_(std::move(base)) {}

// The one place where requests are built and failures become exceptions. The checks run in order:
// transport error, HTTP status, then JSON shape, so an unreadable error page is still reported by
// its status.
Json GraphSession::send(const std::string& method, const std::string& path, const QueryParams& params,
                        std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                        bool lenient_json) {
    std::string relative = path;
    // One leading slash is dropped, so "/me/messages" and "me/messages" give the same URL.
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    HttpRequest req;
    req.method = method;
    req.url = base_ + "/" + relative;
    if (!params.empty()) req.url += "?" + form_encode(params);
    req.bearer = token_;
    req.connect_timeout = GRAPH_REQUEST_TIMEOUT;
    req.read_timeout = GRAPH_REQUEST_TIMEOUT;
    // The total limit equals the connect and read limits, so the whole exchange, connection
    // included, has to fit in GRAPH_REQUEST_TIMEOUT.
    req.total_timeout = GRAPH_REQUEST_TIMEOUT;
    req.headers = std::move(headers);
    req.body = body;
    const char* verb = method == "GET" ? "request" : method == "POST" ? "POST" : "PATCH";
    auto res = http_request(req);
    if (!res) throw std::runtime_error(fmt::format("Graph {} failed: {}", verb, res.error().message));
    // The body is sanitized before it is cut, so the excerpt placed in the exception text is valid
    // UTF-8 even if the server sent broken bytes.
    if (!res->ok())
        throw std::runtime_error(
            fmt::format("Graph HTTP {}: {}", res->status, utf8_truncate(sanitize_utf8(res->body), 200)));
    auto j = parse_json(res->body);
    if (!j || !j->is_object()) {
        // Reached only with a successful status: a lenient caller accepts an empty or non-JSON
        // body as an empty object.
        if (lenient_json) return Json::object();
        throw std::runtime_error(fmt::format("Graph {} failed: reponse illisible", verb));
    }
    return *j;
}

// Extra headers are appended after Accept and do not replace it.
Json GraphSession::get(const std::string& path, const QueryParams& params,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> h{{"Accept", "application/json"}};
    h.insert(h.end(), headers.begin(), headers.end());
    return send("GET", path, params, std::move(h), {}, false);
}

// The replace handler makes dump substitute invalid UTF-8, where the default handler would throw.
Json GraphSession::post(const std::string& path, const Json& payload) {
    return send("POST", path, {}, {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                payload.dump(-1, ' ', false, Json::error_handler_t::replace), false);
}

// Lenient about the reply body because the caller needs only the success of the update; HTTP
// errors still throw.
Json GraphSession::patch(const std::string& path, const Json& payload) {
    return send("PATCH", path, {}, {{"Content-Type", "application/json"}},
                payload.dump(-1, ' ', false, Json::error_handler_t::replace), true);
}

// ---- adapter ---------------------------------------------------------------------------------

OutlookAdapter::OutlookAdapter(std::string access_token, std::string base)
    : session_(std::move(access_token), std::move(base)) {}

// Any scope but "tous" keeps unread mail only. "semaine" looks back 168 hours, any other non-empty
// periode 24 hours, and an empty one sets no time limit. The second value of the pair is the total
// for the filter, not the page size.
std::pair<std::vector<Json>, long long> OutlookAdapter::list_inbox(const std::string& scope, const std::string& periode,
                                                                   int max_results) {
    std::vector<std::string> filters;
    if (scope != "tous") filters.push_back("isRead eq false");
    if (!periode.empty()) {
        const auto since = now() - std::chrono::hours(periode == "semaine" ? 24 * 7 : 24);
        filters.push_back("receivedDateTime ge " + utc_seconds(since) + "Z");
    }
    QueryParams q{{"$top", std::to_string(max_results)}, {"$select", OUTLOOK_META_SELECT}, {"$count", "true"}};
    if (!filters.empty()) {
        std::string joined;
        // Two filters join as "isRead eq false and receivedDateTime ge 2030-05-01T08:00:00Z"; with
        // no filter, $filter is left out altogether.
        for (const auto& f : filters) joined += (joined.empty() ? "" : " and ") + f;
        q.emplace_back("$filter", joined);
    }
    Json reply = session_.get("me/mailFolders/inbox/messages", q, CONSISTENCY);
    auto messages = values(reply);
    return {messages, count_of(reply, messages.size())};
}

// Unlike list_inbox, this does not ask for $count, so the total is the number of messages returned
// unless Graph supplies one anyway.
std::pair<std::vector<Json>, long long> OutlookAdapter::search(const std::string& query, int max_results) {
    Json reply = session_.get("me/messages",
                              {{"$top", std::to_string(max_results)},
                               {"$select", OUTLOOK_META_SELECT},
                               {"$search", graph_search_phrase(query)}},
                              CONSISTENCY);
    auto messages = values(reply);
    return {messages, count_of(reply, messages.size())};
}

// index counts from 1 in the order Graph returns the matches. Only the id field is fetched, and
// only as many messages as are needed to reach that position.
std::optional<std::string> OutlookAdapter::find_id(const std::string& from_name, int index) {
    Json reply = session_.get(
        "me/messages",
        {{"$top", std::to_string(index)}, {"$select", "id"}, {"$search", graph_search_phrase("from:" + from_name)}},
        CONSISTENCY);
    auto messages = values(reply);
    if (messages.empty()) return std::nullopt;
    // An index past the end falls back to the last match: index 3 with 2 messages gives min(3, 2)
    // = 2, hence messages[1]. The inner max keeps i - 1 from wrapping below zero.
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(index, 1)), messages.size());
    std::string id = str(messages[i - 1], "id");
    if (id.empty()) return std::nullopt;
    return id;
}

// Failures, an unknown id included, surface as exceptions from the session; this method itself
// does not return nullopt. The id is encoded because it may hold characters that would split the
// path.
std::optional<Json> OutlookAdapter::get_full(const std::string& email_id) {
    return session_.get("me/messages/" + path_segment(email_id), {{"$select", OUTLOOK_FULL_SELECT}});
}

// Rebuilds a header map with lower-case keys from Graph's structured fields, in the form
// triage_from_headers reads. "from" is absent when there is no address, while "to", "subject" and
// "date" are always set, possibly empty.
std::map<std::string, std::string> OutlookAdapter::triage_headers(const Json& raw) {
    std::map<std::string, std::string> out;
    const Json& from = member(member(raw, "from"), "emailAddress");
    const std::string name = str(from, "name");
    const std::string address = str(from, "address");
    if (!name.empty() && !address.empty())
        out["from"] = name + " <" + address + ">";
    else if (!address.empty())
        out["from"] = address;
    std::string to;
    const Json& recipients = member(raw, "toRecipients");
    if (recipients.is_array())
        for (const auto& r : recipients) {
            const std::string a = address_of(r);
            if (!a.empty()) to += (to.empty() ? "" : ", ") + a;
        }
    out["to"] = to;
    out["subject"] = str(raw, "subject");
    out["date"] = str(raw, "receivedDateTime");
    static const char* const KEPT[] = {"list-unsubscribe", "list-id", "precedence", "x-mailer", "x-campaign-id"};
    const Json& headers = member(raw, "internetMessageHeaders");
    if (headers.is_array())
        for (const auto& h : headers) {
            const std::string n = ascii_lower(str(h, "name"));
            // Names are matched without regard to ASCII case and stored in lower case. If a header
            // occurs twice, the later value wins.
            for (const char* k : KEPT)
                if (n == k) out[n] = str(h, "value");
        }
    return out;
}

// Needs only the fields of OUTLOOK_META_SELECT, and accepts a raw message with any of them absent:
// each gap gets a placeholder or an empty string.
MailEntry OutlookAdapter::normalize_meta(const Json& raw) {
    MailEntry e;
    e.id = str(raw, "id");
    e.thread_id = str(raw, "conversationId");
    const Json& from = member(member(raw, "from"), "emailAddress");
    e.from_email = utf8_lower(str(from, "address"));
    e.from_name = trim(str(from, "name"));
    // Without a display name, the name is derived from the address, so e.from_email must be filled
    // first.
    if (e.from_name.empty()) e.from_name = parse_sender(e.from_email).first;
    e.subject = str(raw, "subject");
    if (e.subject.empty()) e.subject = "(sans objet)";
    const std::string received = str(raw, "receivedDateTime");
    if (received.empty()) {
        e.received_at_relative = "date inconnue";
    } else {
        std::string text = received;
        // A final Z is rewritten so that parse_iso receives a numeric offset:
        // "2030-05-01T08:00:00Z" becomes "2030-05-01T08:00:00+00:00".
        if (text.back() == 'Z' || text.back() == 'z') {
            text.pop_back();
            text += "+00:00";
        }
        auto when = parse_iso(text);
        // A timestamp that cannot be parsed is shown as its first 10 characters, which for an ISO
        // value is the date.
        e.received_at_relative = when ? relative_received(*when, now()) : utf8_truncate(received, 10);
    }
    e.snippet = str(raw, "bodyPreview");
    // Keeps Graph's own timestamp string, not the relative wording, which could not be ordered.
    e.sort_key = received;
    return e;
}

// HTML is converted before stripping, because the quote and signature markers are recognised by
// line and HTML has no dependable lines.
std::string outlook_plain_text(const Json& raw) {
    const Json& body = member(raw, "body");
    std::string content = str(body, "content");
    if (content.empty()) return truncate_body(str(raw, "bodyPreview"), OUTLOOK_BODY_MAX_CHARS);
    if (ascii_lower(str(body, "contentType")) == "html") content = html_to_text(content);
    std::string stripped = trim(strip_reply_and_signature(content));
    // A message made only of a quote or signature strips to nothing; its whole text is then used,
    // so the reader still gets something.
    return truncate_body(stripped.empty() ? trim(content) : stripped, OUTLOOK_BODY_MAX_CHARS);
}

// Shares normalize_meta for the common fields, so lists and details show the same names, subjects
// and dates. The initializer follows MailDetail's field order.
MailDetail OutlookAdapter::normalize_full(const Json& raw) {
    MailEntry e = normalize_meta(raw);
    MailDetail d{
        e.id, e.thread_id, e.from_name, e.from_email, e.subject, e.received_at_relative, outlook_plain_text(raw),
        false};
    d.has_attachment = raw.is_object() && raw.contains("hasAttachments") && raw["hasAttachments"].is_boolean() &&
                       raw["hasAttachments"].get<bool>();
    return d;
}

// Counts messages sent to each address over the last 30 days, reading at most 200 of them. One
// message to two people adds 1 to each. Keys are lower-cased like the result of sender_address in
// triage, otherwise lookups would miss.
std::map<std::string, int> OutlookAdapter::reply_history() {
    std::map<std::string, int> counts;
    try {
        Json reply =
            session_.get("me/mailFolders/SentItems/messages",
                         {{"$top", "200"},
                          {"$filter", "sentDateTime ge " + utc_seconds(now() - std::chrono::hours(24 * 30)) + "Z"},
                          {"$select", "toRecipients"}});
        for (const auto& m : values(reply)) {
            const Json& recipients = member(m, "toRecipients");
            if (!recipients.is_array()) continue;
            for (const auto& r : recipients) {
                const std::string a = utf8_lower(address_of(r));
                if (!a.empty()) counts[a]++;
            }
        }
    } catch (...) {
        // The history only refines the triage score, so a failure is logged and not passed on.
        // Counts gathered before the failure are discarded with it.
        logger()->warn("Historique des réponses indisponible: {}", current_exception_text());
        return {};
    }
    return counts;
}

// With reply_to_id set, Graph builds the reply draft from the original message, and to and subject
// are checked but not otherwise used. Without it, a new draft goes to the single address in to.
// Both paths return the draft's id.
std::string OutlookAdapter::create_draft(const std::string& to, const std::string& subject, const std::string& body,
                                         const std::string& reply_to_id) {
    // Checked before any request, so a refused value leaves nothing behind in the mailbox.
    if (has_line_break(to) || has_line_break(subject))
        throw std::invalid_argument("retour a la ligne refuse dans le destinataire ou l'objet");
    if (!reply_to_id.empty()) {
        Json draft = session_.post("me/messages/" + path_segment(reply_to_id) + "/createReply", Json::object());
        const std::string id = str(draft, "id");
        if (id.empty()) throw std::runtime_error("Graph: brouillon de reponse sans identifiant");
        // The reply draft already exists at this point, and a second request sets its text. An
        // empty body skips that request and leaves the draft as Graph created it.
        if (!body.empty())
            session_.patch("me/messages/" + path_segment(id),
                           Json{{"body", {{"contentType", "text"}, {"content", sanitize_utf8(body)}}}});
        return id;
    }
    Json payload{{"subject", sanitize_utf8(subject)},
                 {"toRecipients", Json::array({{{"emailAddress", {{"address", sanitize_utf8(to)}}}}})},
                 {"body", {{"contentType", "text"}, {"content", sanitize_utf8(body)}}}};
    return str(session_.post("me/messages", payload), "id");
}

// The fraction is cut first, so "2030-05-01T09:30:00.0000000" becomes 19 characters and gets
// "+00:00". An offset is looked for from index 19 on, past the hyphens of the date. Empty input
// stays empty, and text that cannot be parsed is returned unchanged.
std::string graph_start_iso(const std::string& date_time) {
    if (date_time.empty()) return {};
    std::string text = date_time.substr(0, date_time.find('.'));
    const bool has_offset = text.size() > 19 && (text.back() == 'Z' || text[19] == '+' || text[19] == '-');
    if (!has_offset)
        text += "+00:00";
    else if (text.back() == 'Z')
        text = text.substr(0, text.size() - 1) + "+00:00";
    auto t = parse_iso(text);
    if (!t) return date_time;
    return utc_offset_iso(*t);
}

// The window starts now and runs 168 hours for "semaine", 24 hours for any other value. At most 20
// events come back, earliest first.
std::vector<CalendarEvent> OutlookAdapter::list_events(const std::string& periode) {
    const auto start = now();
    const auto end = start + std::chrono::hours(periode == "semaine" ? 24 * 7 : 24);
    Json reply = session_.get("me/calendarView", {{"startDateTime", utc_offset_iso(start)},
                                                  {"endDateTime", utc_offset_iso(end)},
                                                  {"$select", OUTLOOK_EVENT_SELECT},
                                                  {"$orderby", "start/dateTime"},
                                                  {"$top", "20"}});
    std::vector<CalendarEvent> out;
    for (const auto& item : values(reply)) {
        CalendarEvent ev;
        ev.id = str(item, "id");
        // Only a missing or non-string subject gets the placeholder; an empty string is kept.
        ev.title = item.contains("subject") && item["subject"].is_string() ? item["subject"].get<std::string>()
                                                                           : std::string("(sans titre)");
        const std::string raw_start = str(member(item, "start"), "dateTime");
        const bool all_day = item.contains("isAllDay") && item["isAllDay"].is_boolean() && item["isAllDay"].get<bool>();
        // An all-day event is its date, never a midnight hour.
        if (all_day && raw_start.size() >= 10)
            ev.start_iso = raw_start.substr(0, 10);
        else
            ev.start_iso = graph_start_iso(raw_start);
        ev.location = str(member(item, "location"), "displayName");
        const Json& attendees = member(item, "attendees");
        if (attendees.is_array()) ev.attendees_count = static_cast<int>(attendees.size());
        out.push_back(std::move(ev));
    }
    return out;
}

// Start and end are both sent as UTC wall time with an explicit timeZone. A debut of 14:00+02:00
// with duree_min 30 goes out as 12:00:00 to 12:30:00.
std::string OutlookAdapter::create_event(const std::string& titre, const std::string& debut, int duree_min,
                                         const std::vector<std::string>& invites) {
    auto start = parse_debut(debut);
    if (!start) throw std::invalid_argument("date de debut illisible : " + utf8_truncate(debut, 40));
    const auto end = *start + std::chrono::minutes(duree_min);
    Json payload{{"subject", sanitize_utf8(titre)},
                 {"start", {{"dateTime", utc_seconds(*start)}, {"timeZone", "UTC"}}},
                 {"end", {{"dateTime", utc_seconds(end)}, {"timeZone", "UTC"}}}};
    // Guests are listed in the event's text and not as Graph attendees, because Graph mails an
    // invitation to attendees when the event is created.
    if (!invites.empty()) {
        std::string joined;
        for (const auto& a : invites) joined += (joined.empty() ? "" : ", ") + a;
        payload["body"] = {{"contentType", "text"},
                           {"content", sanitize_utf8("Invites a convier (depuis votre agenda) : " + joined)}};
    }
    return str(session_.post("me/events", payload), "id");
}

// ---- connector -------------------------------------------------------------------------------

ConnectorDescription outlook_describe() {
    ConnectorDescription d;
    d.script = "outlook";
    d.description = "Gestion Outlook vocale — synthese, recherche, lecture, brouillons";
    d.requires_token = "outlook";
    return d;
}

// The connector logic lives in run_mail_connector; this supplies only the provider's name and the
// way to build its adapter.
ConnectorResult outlook_run(const Json& inputs, const ProgressSink& progress, const ActionContext& context) {
    MailProviderRun provider{
        "Outlook", [](const std::string& token, const std::function<std::chrono::system_clock::time_point()>& now) {
            auto adapter = std::make_unique<OutlookAdapter>(token);
            // An empty function must not replace the adapter's default clock, since calling it
            // would throw std::bad_function_call.
            if (now) adapter->now = now;
            return std::unique_ptr<MailAdapter>(std::move(adapter));
        }};
    return run_mail_connector(provider, inputs, progress, context);
}

}  // namespace orbelo::mail
