/*
 * Turns a Gmail account and its Google calendar into the mail and event records that the shared
 * mail connector works with. gmail_run hands run_mail_connector a factory that builds a
 * GmailAdapter from a token and an optional clock. Requests from the adapter all pass through
 * call(), which returns a JSON object or throws, so the methods above it either let the failure
 * out or catch it where a partial result is acceptable. Listings first obtain message ids, then
 * fetch each message on its own; the raw JSON is later turned into records by the normalize
 * methods. The free helpers read that JSON tolerantly, giving empty values for missing or mistyped
 * members. The two writing operations create a draft and a calendar event.
 */
#include "mail/gmail/gmail_adapter.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/config/crypto.hpp"
#include "mail/mail_regex.hpp"
#include "mail/mail_text.hpp"

namespace orbelo::mail {

using Clock = std::chrono::system_clock;

namespace {

auto logger() { return get_logger("mail.gmail"); }

// An empty variable counts as unset. Trailing slashes are dropped because callers append paths
// that begin with one.
std::string env_base(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string base = (v && *v) ? std::string(v) : std::string(fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// list_meta asks for these headers alone, so a triage rule that needs another header must have it
// added here. normalize_meta relies on From and Subject being in the list.
const char* const META_HEADERS[] = {"From",    "To",         "Cc",       "Subject",      "Date", "List-Unsubscribe",
                                    "List-Id", "Precedence", "X-Mailer", "X-Campaign-Id"};

// A missing key, a non-string value and an empty string all come back as empty, so callers cannot
// tell them apart.
std::string str(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A member of an object, or an empty object (for any other value or a missing key).
Json member(const Json& j, const char* key) {
    if (!j.is_object()) return Json::object();
    auto it = j.find(key);
    // The value under the key is copied out whatever its type; str() and member() check for an
    // object again, which lets lookups be chained.
    return it == j.end() ? Json::object() : *it;
}

// Touches A to Z only, whatever the locale, so the bytes of UTF-8 sequences pass through
// unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Header value by name (any case); the first or, with last, the last one.
std::optional<std::string> header_of(const Json& payload, const std::string& name, bool last) {
    std::optional<std::string> found;
    // The contains() test has to come first: operator[] with a missing key is undefined on a const
    // Json.
    if (!payload.is_object() || !payload.contains("headers") || !payload["headers"].is_array()) return found;
    const std::string wanted = ascii_lower(name);
    for (const auto& h : payload["headers"]) {
        if (ascii_lower(str(h, "name")) != wanted) continue;
        // A matching header without a string value still counts as found, with an empty value.
        found = str(h, "value");
        if (!last) break;
    }
    return found;
}

// Works on code points so that accented letters stay whole. "jean-paul" gives "Jean-Paul", since
// the hyphen ends a word, and "SERVICE" gives "Service". A non-ASCII first letter keeps the case
// it came with.
std::string title_case(const std::string& s) {
    std::u32string cps = utf8_code_points(s, U'\uFFFD');
    std::string out;
    bool in_word = false;
    for (char32_t cp : cps) {
        std::string one;
        // Re-encode one code point.
        if (cp < 0x80)
            one = static_cast<char>(cp);
        else if (cp < 0x800) {
            // Two-byte form: U+00E9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
            one += static_cast<char>(0xC0 | (cp >> 6));
            one += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            one += static_cast<char>(0xE0 | (cp >> 12));
            one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            one += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            one += static_cast<char>(0xF0 | (cp >> 18));
            one += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            one += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            one += static_cast<char>(0x80 | (cp & 0x3F));
        }
        std::string lower = utf8_lower(one);
        // From U+00C0 upwards everything counts as a letter except the multiplication and division
        // signs (U+00D7, U+00F7); the test decides word boundaries, not real letter classes.
        bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7);
        if (letter) {
            if (!in_word) {
                // Upper case of the first letter: ASCII directly, others left lower.
                if (cp >= 'a' && cp <= 'z')
                    out += static_cast<char>(cp - 32);
                else if (cp >= 'A' && cp <= 'Z')
                    out += static_cast<char>(cp);
                else
                    out += one;
            } else {
                out += lower;
            }
            in_word = true;
        } else {
            out += one;
            in_word = false;
        }
    }
    return out;
}

// Gmail sends body data in URL-safe base64, possibly without padding, so '=' is added up to a
// multiple of four: 10 characters become 12. Data that cannot be decoded gives an empty string,
// which raw_text treats like a part without text.
std::string decode_part(const Json& body) {
    std::string data = str(body, "data");
    if (data.empty()) return {};
    while (data.size() % 4) data += '=';
    auto bytes = base64_decode(data, true);
    if (!bytes) return {};
    return sanitize_utf8(*bytes);
}

// Walks the MIME tree recursively. A leaf is decoded by its type, and a type that is neither text
// nor a container gives an empty string.
std::string raw_text(const Json& part) {
    if (!part.is_object()) return {};
    const std::string mime = ascii_lower(str(part, "mimeType"));
    const Json body = member(part, "body");
    if (mime == "text/plain") return decode_part(body);
    if (mime == "text/html") {
        std::string html = decode_part(body);
        return html.empty() ? std::string() : html_to_text(html);
    }
    if (!part.contains("parts") || !part["parts"].is_array()) return {};
    const Json& parts = part["parts"];
    // Direct children are tried by type before position, so a plain text part wins over an HTML
    // one even when the HTML comes first.
    for (const char* wanted : {"text/plain", "text/html"}) {
        for (const auto& sub : parts)
            if (ascii_lower(str(sub, "mimeType")) == wanted) return raw_text(sub);
    }
    // Reached when no direct child is text, as with a multipart/mixed message whose text sits
    // inside a multipart/alternative part; the first branch that yields text is taken.
    for (const auto& sub : parts) {
        std::string t = raw_text(sub);
        if (!t.empty()) return t;
    }
    return {};
}

// Takes a list of pairs rather than a map because a key may repeat, as metadataHeaders does. An
// empty list gives an empty string, without the question mark.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& q) {
    std::string out;
    for (const auto& [k, v] : q) {
        out += out.empty() ? "?" : "&";
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

// Supplies the seconds when they are left out: "2025-03-04T10:30" becomes "2025-03-04T10:30:00",
// and "2025-03-04T10:30+02:00" becomes "2025-03-04T10:30:00+02:00". A time that has seconds holds
// ':' at index 16 and goes to parse_iso unchanged.
std::optional<Clock::time_point> parse_start(const std::string& debut) {
    std::string text = trim(debut);
    if (text.size() == 16 && (text[10] == 'T' || text[10] == ' '))
        text += ":00";
    else if (text.size() > 16 && (text[16] == 'Z' || text[16] == '+' || text[16] == '-'))
        text.insert(16, ":00");
    return parse_iso(text);
}

// MIME limits base64 lines to 76 characters. An input of 100 characters gives lines of 76 and 24,
// each ended by CRLF.
std::string wrap76(const std::string& b64) {
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
}

}  // namespace

// The environment is read at each call, whereas an adapter keeps the base it was constructed with.
std::string gmail_base_url() { return env_base(GMAIL_BASE_URL_ENV, GMAIL_DEFAULT_BASE_URL); }
std::string google_calendar_base_url() {
    return env_base(GOOGLE_CALENDAR_BASE_URL_ENV, GOOGLE_CALENDAR_DEFAULT_BASE_URL);
}

// Returns the display name and the address. Without a usable name before the angle brackets, one
// is made from the local part: "service.client" becomes "Service Client".
std::pair<std::string, std::string> parse_sender(const std::string& from) {
    std::string address = sender_address(from);
    auto lt = from.find('<');
    if (lt != std::string::npos && from.find('>', lt) != std::string::npos) {
        std::string name = trim(std::string_view(from).substr(0, lt));
        // The length check stops a name made of one lone quote from matching as both the opening
        // and the closing one.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = trim(name.substr(1, name.size() - 2));
        if (!name.empty()) return {name, address};
    }
    // Without an '@', find gives npos and the whole address serves as the local part.
    std::string local = address.substr(0, address.find('@'));
    for (char& c : local)
        if (c == '.' || c == '_') c = ' ';
    return {title_case(local), address};
}

// Falls back twice: to Gmail's snippet when no part has text, and to the unstripped text when
// removing the quoted reply and signature leaves nothing. Every path is cut to BODY_MAX_CHARS.
std::string gmail_plain_text(const Json& raw) {
    std::string text = raw_text(member(raw, "payload"));
    if (text.empty()) return truncate_body(str(raw, "snippet"), BODY_MAX_CHARS);
    std::string stripped = trim(strip_reply_and_signature(text));
    return truncate_body(stripped.empty() ? trim(text) : stripped, BODY_MAX_CHARS);
}

GmailAdapter::GmailAdapter(std::string access_token, std::string gmail_base, std::string calendar_base)
    : token_(std::move(access_token)), gmail_base_(std::move(gmail_base)), calendar_base_(std::move(calendar_base)) {}

// "me" stands for the account that the bearer token belongs to.
std::string GmailAdapter::messages_url() const { return gmail_base_ + "/gmail/v1/users/me/messages"; }

// Throws std::runtime_error on a transport failure, an error status or a reply that is not a JSON
// object. Callers can therefore use contains() on the result without checking its type.
Json GmailAdapter::call(const std::string& method, const std::string& url, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.bearer = token_;
    req.read_timeout = GOOGLE_READ_TIMEOUT;
    // Requests without a body carry no Content-Type.
    if (!body.empty()) {
        req.body = body;
        req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = http_request(req);
    if (!res) throw std::runtime_error(res.error().message);
    // Parsed before the status is checked because Google describes errors in a JSON body too; when
    // that body is unreadable, the exception text holds the status alone.
    auto j = parse_json(res->body);
    if (!res->ok()) {
        std::string message;
        if (j && j->is_object() && j->contains("error") && (*j)["error"].is_object())
            message = str((*j)["error"], "message");
        throw std::runtime_error(
            fmt::format("Google API ({}){}{}", res->status, message.empty() ? "" : " : ", utf8_truncate(message, 200)));
    }
    // This also rejects a successful reply with an empty body, so an endpoint that answers without
    // JSON cannot go through here.
    if (!j || !j->is_object())
        throw std::runtime_error(fmt::format("Google API ({}) : reponse illisible", res->status));
    return *j;
}

// Gmail's list reply holds only ids, so this costs one request for the list plus one per message.
// A failed list request throws, while a failed message is left out, so the vector can be shorter
// than the total.
std::pair<std::vector<Json>, long long> GmailAdapter::list_meta(const std::string& query, int max_results) {
    Json list = call("GET", messages_url() + query_string({{"q", query}, {"maxResults", std::to_string(max_results)}}));
    std::vector<Json> refs;
    if (list.contains("messages") && list["messages"].is_array())
        for (const auto& m : list["messages"]) refs.push_back(m);
    // The number of references is the fallback; Google's estimate covers the whole query and may
    // exceed max_results.
    long long total = static_cast<long long>(refs.size());
    if (list.contains("resultSizeEstimate") && list["resultSizeEstimate"].is_number_integer())
        total = list["resultSizeEstimate"].get<long long>();
    std::vector<std::pair<std::string, std::string>> q{{"format", "metadata"}};
    for (const char* h : META_HEADERS) q.emplace_back("metadataHeaders", h);
    const std::string qs = query_string(q);
    std::vector<Json> out;
    for (const auto& ref : refs) {
        const std::string id = str(ref, "id");
        if (id.empty()) continue;
        try {
            out.push_back(call("GET", messages_url() + "/" + path_segment(id) + qs));
        } catch (const std::exception&) {
            // Skipped: counted by the core as not scanned.
        }
    }
    return {out, total};
}

std::pair<std::vector<Json>, long long> GmailAdapter::list_inbox(const std::string& scope, const std::string& periode,
                                                                 int max_results) {
    // Any scope other than "tous" restricts the list to unread mail.
    std::string query =
        scope == "tous" ? std::string(GMAIL_INBOX_FILTER) : std::string("is:unread ") + GMAIL_INBOX_FILTER;
    // An empty period sets no age limit, "semaine" means seven days and any other value one day.
    if (!periode.empty()) query += periode == "semaine" ? " newer_than:7d" : " newer_than:1d";
    return list_meta(query, max_results);
}

std::pair<std::vector<Json>, long long> GmailAdapter::search(const std::string& query, int max_results) {
    return list_meta(query, max_results);
}

// index counts from 1. Asking for exactly index results puts the wanted message last on the page.
std::optional<std::string> GmailAdapter::find_id(const std::string& from_name, int index) {
    Json list =
        call("GET", messages_url() + query_string({{"q", "from:" + from_name}, {"maxResults", std::to_string(index)}}));
    // The empty list must be ruled out here, since the position computed below would be 0 and i -
    // 1 would wrap around.
    if (!list.contains("messages") || !list["messages"].is_array() || list["messages"].empty()) return std::nullopt;
    const Json& msgs = list["messages"];
    // Clamped at both ends: index 3 with two matches picks the second, and 0 or a negative index
    // picks the first.
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(index, 1)), msgs.size());
    std::string id = str(msgs[i - 1], "id");
    if (id.empty()) return std::nullopt;
    return id;
}

// Failure is reported by call()'s exception; the optional returned here always holds a value.
std::optional<Json> GmailAdapter::get_full(const std::string& email_id) {
    return call("GET", messages_url() + "/" + path_segment(email_id) + "?format=full");
}

// Names are lowercased so lookups need not care about case. A repeated header keeps its last
// value, the same choice normalize_meta makes for From and Subject.
std::map<std::string, std::string> GmailAdapter::triage_headers(const Json& raw) {
    std::map<std::string, std::string> out;
    Json payload = member(raw, "payload");
    if (payload.is_object() && payload.contains("headers") && payload["headers"].is_array())
        for (const auto& h : payload["headers"]) out[ascii_lower(str(h, "name"))] = str(h, "value");
    return out;
}

// Accepts both metadata and full replies, since the fields read here have the same place in each;
// normalize_full builds on it.
MailEntry GmailAdapter::normalize_meta(const Json& raw) {
    MailEntry e;
    const Json payload = member(raw, "payload");
    e.id = str(raw, "id");
    e.thread_id = str(raw, "threadId");
    auto from = header_of(payload, "From", true);
    if (from) std::tie(e.from_name, e.from_email) = parse_sender(*from);
    auto subject = header_of(payload, "Subject", true);
    e.subject = subject ? *subject : "(sans objet)";
    std::string internal = str(raw, "internalDate");
    long long ms = 0;
    // internalDate is a decimal string of milliseconds since the epoch. At most 17 digits keeps
    // stoll in range and matches the width of sort_key, so all keys have equal length and compare
    // correctly as text.
    bool digits =
        !internal.empty() && internal.size() < 18 && internal.find_first_not_of("0123456789") == std::string::npos;
    if (digits) ms = std::stoll(internal);
    e.received_at_relative = digits ? relative_received(Clock::time_point(std::chrono::milliseconds(ms)), now())
                                    : relative_received(Clock::time_point{}, now());
    // A message without a readable date gets a key of seventeen zeros and so sorts as the oldest.
    if (!digits) internal = "0";
    e.snippet = str(raw, "snippet");
    // Zero-padded, so that text order is time order.
    e.sort_key = fmt::format("{:0>17}", internal);
    return e;
}

MailDetail GmailAdapter::normalize_full(const Json& raw) {
    MailEntry e = normalize_meta(raw);
    // The values follow the field order of MailDetail; the last one is has_attachment, which the
    // loop below may set.
    MailDetail d{e.id, e.thread_id, e.from_name, e.from_email, e.subject, e.received_at_relative, gmail_plain_text(raw),
                 false};
    const Json payload = member(raw, "payload");
    if (payload.is_object() && payload.contains("parts") && payload["parts"].is_array()) {
        for (const auto& part : payload["parts"]) {
            // A file name alone is not enough: the part must also have an attachmentId, the handle
            // under which Gmail stores content kept out of the message.
            if (!str(part, "filename").empty() && !str(member(part, "body"), "attachmentId").empty())
                d.has_attachment = true;
        }
    }
    return d;
}

// Counts how often each address appears in the To header of mail sent over the last 30 days. It
// does not throw on a failed request: one unreadable message is skipped, and a failure of the
// whole job gives an empty map.
std::map<std::string, int> GmailAdapter::reply_history() {
    std::map<std::string, int> counts;
    try {
        std::time_t cutoff = Clock::to_time_t(now() - std::chrono::hours(24 * 30));
        std::tm tm{};
        // Gmail's after: operator takes a calendar date, formed here in local time.
        localtime_r(&cutoff, &tm);
        const std::string after = fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        // With up to 200 references, a run can make 201 requests one after another.
        Json list =
            call("GET", messages_url() + query_string({{"q", "in:sent after:" + after}, {"maxResults", "200"}}));
        if (!list.contains("messages") || !list["messages"].is_array()) return counts;
        static const MailRegex address(R"([\w.+-]+@[\w.-]+\.\w+)");
        std::size_t unread = 0;
        std::string last_error;
        for (const auto& ref : list["messages"]) {
            const std::string id = str(ref, "id");
            if (id.empty()) continue;
            try {
                Json m = call("GET", messages_url() + "/" + path_segment(id) + "?format=metadata&metadataHeaders=To");
                auto to = header_of(member(m, "payload"), "To", false);
                if (!to) continue;
                // Lowercasing merges different spellings of one address; an address written twice
                // in the same header counts twice.
                for (const auto& a : address.find_all(*to)) counts[utf8_lower(a)]++;
            } catch (const std::exception& e) {
                ++unread;
                last_error = e.what();
            }
        }
        // One warning sums up the skipped messages, quoting the last error, rather than one line
        // for each.
        if (unread)
            logger()->warn(
                "Historique des réponses: {} message(s) envoyé(s) illisible(s), ignorés (dernière erreur: {})", unread,
                last_error);
    } catch (...) {
        logger()->warn("Historique des réponses indisponible: {}", current_exception_text());
        // Counts gathered before the failure are dropped, so callers get either the finished tally
        // or nothing.
        return {};
    }
    return counts;
}

// Builds the MIME message by hand and stores it as a draft; nothing is sent. With reply_to_id, the
// draft joins that message's thread when its headers can be read. The returned id is empty if
// Google's reply has none.
std::string GmailAdapter::create_draft(const std::string& to, const std::string& subject, const std::string& body,
                                       const std::string& reply_to_id) {
    // A line break would end the header line and turn the rest of the value into headers of its
    // own.
    if (has_line_break(to) || has_line_break(subject))
        throw std::invalid_argument("retour a la ligne refuse dans le destinataire ou l'objet");
    std::string thread_id, message_id;
    if (!reply_to_id.empty()) {
        try {
            Json m = call("GET", messages_url() + "/" + path_segment(reply_to_id) +
                                     "?format=metadata&metadataHeaders=Message-ID");
            thread_id = str(m, "threadId");
            auto mid = header_of(member(m, "payload"), "Message-ID", false);
            // Message-ID comes from received mail, so it gets the same line break check before it
            // is copied into headers; if refused, the draft keeps its thread id but has no reply
            // headers.
            if (mid && !has_line_break(*mid)) message_id = trim(*mid);
        } catch (const std::exception& e) {
            logger()->warn("Brouillon hors du fil du message {}, en-têtes illisibles: {}", reply_to_id, e.what());
            // The thread id may already be set when a later step throws; clearing both keeps the
            // draft wholly outside the thread.
            thread_id.clear();
            message_id.clear();
        }
    }
    std::string mime = "To: " + encode_address_list(to) + "\r\n";
    if (!subject.empty()) mime += "Subject: " + encode_header_word(subject) + "\r\n";
    if (!message_id.empty()) {
        mime += "In-Reply-To: " + message_id + "\r\n";
        mime += "References: " + message_id + "\r\n";
    }
    mime += "MIME-Version: 1.0\r\n";
    mime += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    // The second CRLF makes the blank line that ends the headers, so any new header has to be
    // added before this.
    mime += "Content-Transfer-Encoding: base64\r\n\r\n";
    mime += wrap76(base64_encode(sanitize_utf8(body)));
    // Gmail expects the complete message in URL-safe base64, so the body is encoded twice: once as
    // MIME content and once here with its headers.
    Json message{{"raw", base64_encode(mime, true)}};
    if (!thread_id.empty()) message["threadId"] = thread_id;
    Json draft = call("POST", gmail_base_ + "/gmail/v1/users/me/drafts", Json{{"message", message}}.dump());
    return str(draft, "id");
}

// The window starts now and runs for 24 hours, or 168 for "semaine"; it does not follow calendar
// days. At most 20 events are requested.
std::vector<CalendarEvent> GmailAdapter::list_events(const std::string& periode) {
    const auto start = now();
    const auto end = start + std::chrono::hours(periode == "semaine" ? 24 * 7 : 24);
    // singleEvents turns a recurring event into its separate occurrences, and Google accepts
    // ordering by startTime only with it.
    Json list = call("GET", calendar_base_ + "/calendar/v3/calendars/primary/events" +
                                query_string({{"timeMin", iso_utc(start)},
                                              {"timeMax", iso_utc(end)},
                                              {"singleEvents", "true"},
                                              {"orderBy", "startTime"},
                                              {"maxResults", "20"}}));
    std::vector<CalendarEvent> out;
    if (!list.contains("items") || !list["items"].is_array()) return out;
    for (const auto& item : list["items"]) {
        CalendarEvent ev;
        ev.id = str(item, "id");
        ev.title = item.contains("summary") && item["summary"].is_string() ? item["summary"].get<std::string>()
                                                                           : std::string("(sans titre)");
        const Json s = member(item, "start");
        ev.start_iso = str(s, "dateTime");
        // All-day events have a date in place of dateTime, so start_iso can hold a bare day.
        if (ev.start_iso.empty()) ev.start_iso = str(s, "date");
        ev.location = str(item, "location");
        if (item.contains("attendees") && item["attendees"].is_array())
            ev.attendees_count = static_cast<int>(item["attendees"].size());
        out.push_back(std::move(ev));
    }
    return out;
}

// Throws std::invalid_argument when the start cannot be parsed, before any request is made. The
// end is the start plus duree_min: 10:30 with 90 gives 12:00.
std::string GmailAdapter::create_event(const std::string& titre, const std::string& debut, int duree_min,
                                       const std::vector<std::string>& invites) {
    auto start = parse_start(debut);
    if (!start) throw std::invalid_argument("date de debut illisible : " + utf8_truncate(debut, 40));
    const auto end = *start + std::chrono::minutes(duree_min);
    Json body{{"summary", titre},
              {"start", Json{{"dateTime", iso_local_offset(*start)}}},
              {"end", Json{{"dateTime", iso_local_offset(end)}}}};
    // The invited people are only listed in the description, not added as attendees, so Google
    // invites no one; sendUpdates=none below also turns notifications off.
    if (!invites.empty()) {
        std::string joined;
        for (const auto& a : invites) joined += (joined.empty() ? "" : ", ") + a;
        body["description"] = "Invites a convier (depuis votre agenda) : " + joined;
    }
    Json ev = call("POST", calendar_base_ + "/calendar/v3/calendars/primary/events?sendUpdates=none", body.dump());
    return str(ev, "id");
}

// ---- connector -------------------------------------------------------------------------------

ConnectorDescription gmail_describe() {
    ConnectorDescription d;
    d.script = "gmail";
    d.description = "Gestion Gmail vocale — synthese, recherche, lecture, brouillons";
    d.requires_token = "gmail";
    return d;
}

ConnectorResult gmail_run(const Json& inputs, const ProgressSink& progress, const ActionContext& context) {
    MailProviderRun provider{
        "Gmail", [](const std::string& token, const std::function<std::chrono::system_clock::time_point()>& now) {
            auto adapter = std::make_unique<GmailAdapter>(token);
            // An empty clock leaves the adapter's own in place; assigning it would make later
            // now() calls throw std::bad_function_call.
            if (now) adapter->now = now;
            return std::unique_ptr<MailAdapter>(std::move(adapter));
        }};
    return run_mail_connector(provider, inputs, progress, context);
}

}  // namespace orbelo::mail
