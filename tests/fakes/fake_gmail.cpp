/*
 * Imitates mail and calendar endpoints for tests: the constructor wires the routes, tests seed
 * messages and events, and the handlers read and change that state. A request first passes the
 * pre-routing handler, which records its target, checks the token and may send a queued raw
 * answer; otherwise a route handler builds JSON from the stored data. Handlers and test calls
 * share the vectors and the id counter under one non-recursive mutex, so code that holds it must
 * not call a method that locks it again.
 */
#include "fakes/fake_gmail.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace orbelo::test {

namespace {

// The cast matters because std::tolower is undefined for negative values, which bytes of UTF-8
// text can be where char is signed. Folding goes byte by byte, so in the default locale it changes
// ASCII letters only.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The same code goes into the HTTP status and the JSON body, so the two cannot disagree.
void error(httplib::Response& res, int code, const std::string& status, const std::string& message) {
    res.status = code;
    res.set_content(GmailJson{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump(),
                    "application/json");
}

void json(httplib::Response& res, const GmailJson& j) { res.set_content(j.dump(), "application/json"); }

bool has_label(const FakeGmail::Message& m, const std::string& l) {
    return std::find(m.labels.begin(), m.labels.end(), l) != m.labels.end();
}

}  // namespace

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes into the alphabet. One
// leftover byte gives two characters and two give three: "M" becomes "TQ" and "Ma" becomes "TWE".
// Empty input gives an empty string.
std::string FakeGmail::b64url(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // The sum stays on the left because size() is unsigned: size() - 2 would wrap for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += a[n >> 18 & 63];
        out += a[n >> 12 & 63];
        out += a[n >> 6 & 63];
        out += a[n & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += a[n >> 18 & 63];
        out += a[n >> 12 & 63];
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += a[n >> 18 & 63];
        out += a[n >> 12 & 63];
        out += a[n >> 6 & 63];
    }
    return out;
}

// Terms are split on whitespace and joined by AND: the first that fails ends the check, and an
// empty query matches any message. A term that fits no operator is searched as plain text.
bool FakeGmail::matches(const Message& m, const std::string& q) const {
    std::istringstream in(q);
    std::string term;
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Names are compared without case, the first of several equal headers wins, and a missing one
    // reads as empty text.
    auto header = [&](const std::string& name) {
        for (const auto& [k, v] : m.headers)
            if (lower(k) == lower(name)) return v;
        return std::string();
    };
    while (in >> term) {
        if (term == "in:inbox") {
            if (!has_label(m, "INBOX")) return false;
        } else if (term == "in:sent") {
            if (!has_label(m, "SENT")) return false;
        } else if (term == "is:unread") {
            if (!has_label(m, "UNREAD")) return false;
        } else if (term == "-category:promotions") {
            if (has_label(m, "CATEGORY_PROMOTIONS")) return false;
        } else if (term == "-category:social") {
            if (has_label(m, "CATEGORY_SOCIAL")) return false;
        } else if (term.rfind("newer_than:", 0) == 0 && term.back() == 'd') {
            // 11 is the length of "newer_than:", and 12 also leaves out the final d.
            // "newer_than:7d" has 13 characters, so one is taken, and the limit lies 7 * 86400000
            // = 604800000 ms before now; a message exactly at the limit is kept.
            long long days = std::stoll(term.substr(11, term.size() - 12));
            if (m.internal_date_ms < now_ms - days * 86400000LL) return false;
        } else if (term.rfind("after:", 0) == 0) {
            // Dates are not checked: the fixtures hold recent mail only.
        } else if (term.rfind("from:", 0) == 0) {
            if (lower(header("From")).find(lower(term.substr(5))) == std::string::npos) return false;
        } else {
            // Free text is a substring test over subject, sender and snippet, so "inv" finds
            // "Invoice", while text found only in the body does not match.
            const std::string hay = lower(header("Subject") + " " + header("From") + " " + m.snippet);
            if (hay.find(lower(term)) == std::string::npos) return false;
        }
    }
    return true;
}

GmailJson FakeGmail::message_json(const Message& m, const std::string& format,
                                  const std::vector<std::string>& meta_headers) const {
    GmailJson headers = GmailJson::array();
    for (const auto& [k, v] : m.headers) {
        // Names filter the headers only in the metadata format; with no names given, that format
        // returns the full header list too.
        if (format == "metadata" && !meta_headers.empty()) {
            bool wanted = false;
            for (const auto& h : meta_headers) wanted = wanted || lower(h) == lower(k);
            if (!wanted) continue;
        }
        headers.push_back({{"name", k}, {"value", v}});
    }
    GmailJson payload{{"partId", ""}, {"mimeType", "text/plain"}, {"filename", ""}, {"headers", headers}};
    if (format == "full") {
        // Fixture fields replace defaults of the same name, such as mimeType, so the empty body
        // may be filled in only after this loop.
        for (auto& [k, v] : m.payload_body.items()) payload[k] = v;
        if (!payload.contains("body")) payload["body"] = {{"size", 0}};
    } else {
        if (m.payload_body.contains("mimeType")) payload["mimeType"] = m.payload_body["mimeType"];
        payload["body"] = {{"size", 0}};
    }
    return GmailJson{{"id", m.id},
                     {"threadId", m.thread_id},
                     {"labelIds", m.labels},
                     {"snippet", m.snippet},
                     {"sizeEstimate", 1000},
                     {"historyId", "1"},
                     {"internalDate", std::to_string(m.internal_date_ms)},
                     {"payload", payload}};
}

FakeGmail::FakeGmail(std::string token) : token_(std::move(token)) {
    auto& s = http_.server();
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        {
            // The target is recorded before the token check, so rejected requests show up in
            // targets() too. The inner scope frees the mutex, which is locked again below.
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
        }
        if (req.get_header_value("Authorization") != "Bearer " + token_) {
            error(res, 401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::lock_guard lock(mutex_);
        // Queued answers are tried in the order they were pushed, and the first whose prefix fits
        // is used once. A request with a bad token returns earlier and so leaves the queue
        // untouched.
        for (auto it = raw_.begin(); it != raw_.end(); ++it) {
            if (req.path.rfind(it->prefix, 0) != 0) continue;
            res.status = it->status;
            res.set_content(it->body, "application/json");
            raw_.erase(it);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/gmail/v1/users/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string q = req.get_param_value("q");
        long long max = 100;
        if (req.has_param("maxResults")) max = std::stoll(req.get_param_value("maxResults"));
        std::lock_guard lock(mutex_);
        GmailJson refs = GmailJson::array();
        long long total = 0;
        for (const auto& m : messages_) {
            if (!matches(m, q)) continue;
            ++total;
            // Counting goes on after the page is full: with five matches and maxResults=2 the
            // reply holds two references and an estimate of 5. The cast keeps the comparison
            // signed.
            if (static_cast<long long>(refs.size()) < max) refs.push_back({{"id", m.id}, {"threadId", m.thread_id}});
        }
        GmailJson out = GmailJson::object();
        // With no match the "messages" key is absent rather than an empty array, so clients must
        // cope without it.
        if (!refs.empty()) out["messages"] = refs;
        out["resultSizeEstimate"] = total;
        json(res, out);
    });
    s.Get(R"(/gmail/v1/users/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::string format = req.has_param("format") ? req.get_param_value("format") : "full";
        std::vector<std::string> meta;
        for (std::size_t i = 0; i < req.get_param_value_count("metadataHeaders"); ++i)
            meta.push_back(req.get_param_value("metadataHeaders", i));
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            if (m.id == id) return json(res, message_json(m, format, meta));
        error(res, 404, "NOT_FOUND", "Requested entity was not found.");
    });
    s.Post("/gmail/v1/users/me/drafts", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // so ends in the 400 below.
        GmailJson body = GmailJson::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("message") || !body["message"].contains("raw"))
            return error(res, 400, "INVALID_ARGUMENT", "Missing draft message");
        std::lock_guard lock(mutex_);
        // The reply carries a fixed message id and, if the client named no thread, "t-new". The
        // counter is shared with calendar events: a first draft is "r-1" and an event after it
        // "ev2".
        GmailJson d{
            {"id", "r-" + std::to_string(next_id_++)},
            {"message",
             {{"id", "m-draft"}, {"threadId", body["message"].value("threadId", "t-new")}, {"labelIds", {"DRAFT"}}}}};
        // Kept as sent, so that tests read back what the client asked for.
        GmailJson stored{{"id", d["id"]}, {"message", body["message"]}};
        drafts_.push_back(stored);
        json(res, d);
    });
    s.Get("/calendar/v3/calendars/primary/events", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        json(res, GmailJson{{"kind", "calendar#events"}, {"items", events_}});
    });
    s.Post("/calendar/v3/calendars/primary/events", [this](const httplib::Request& req, httplib::Response& res) {
        GmailJson body = GmailJson::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("start") || !body.contains("end"))
            return error(res, 400, "INVALID_ARGUMENT", "Missing time range");
        std::lock_guard lock(mutex_);
        body["id"] = "ev" + std::to_string(next_id_++);
        body["kind"] = "calendar#event";
        body["status"] = "confirmed";
        // The query parameter is copied into the stored event, so events() shows what the client
        // asked for; it is empty if the parameter was absent.
        body["sendUpdates"] = req.get_param_value("sendUpdates");
        events_.push_back(body);
        json(res, body);
    });
}

// The handlers use members declared after http_, which are destroyed before it, so the server is
// stopped here while they still exist. After an explicit stop() this is a second call.
FakeGmail::~FakeGmail() { stop(); }
void FakeGmail::start() { http_.start(); }
void FakeGmail::stop() { http_.stop(); }

void FakeGmail::add_message(Message m) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
}
// The prefix is compared with the whole path, without the query string, so it must start with "/";
// an empty prefix fits any request.
void FakeGmail::push_raw(const std::string& path_prefix, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    raw_.push_back({path_prefix, status, body});
}
// Returns a copy made under the lock, so a test can inspect it while handlers go on adding drafts.
std::vector<GmailJson> FakeGmail::drafts() const {
    std::lock_guard lock(mutex_);
    return drafts_;
}
std::vector<GmailJson> FakeGmail::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}
void FakeGmail::add_event(GmailJson event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}
std::vector<std::string> FakeGmail::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}
// Clears both request records; messages, drafts, events, queued raw answers and the id counter
// stay as they are.
void FakeGmail::clear_requests() {
    http_.clear_requests();
    std::lock_guard lock(mutex_);
    targets_.clear();
}

}  // namespace orbelo::test
