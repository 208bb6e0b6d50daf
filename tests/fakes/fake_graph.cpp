/*
 * Imitates the Microsoft Graph mail and calendar endpoints for tests, answering from seeded
 * messages and events. Each request has its target recorded and its token checked, then takes a
 * queued raw answer if one fits, and otherwise reaches a route handler. Both message listings go
 * through one routine that validates the query, filters the messages, renders them as JSON and
 * cuts them down to the selected fields. Drafts made over HTTP are kept apart from seeded
 * messages, so a draft can be patched but does not appear in listings. One mutex guards the shared
 * state, and helpers that lock it must be called without it.
 */
#include "fakes/fake_graph.hpp"

#include <algorithm>
#include <sstream>

namespace orbelo::test {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The inner error holds fixed values, so the same failure gives the same text on each run.
void error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(GraphJson{{"error",
                               {{"code", code},
                                {"message", message},
                                {"innerError", {{"request-id", "fake"}, {"date", "2026-01-01T00:00:00"}}}}}}
                        .dump(),
                    "application/json");
}

void json(httplib::Response& res, const GraphJson& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json; odata.metadata=minimal; charset=utf-8");
}

// Empty pieces are dropped: "id,,subject" gives two items, and an empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// Only the selected fields (id and the etag always).
GraphJson project(const GraphJson& item, const std::string& select) {
    // Without a selection the whole item is returned except the internet headers, which a client
    // gets only by naming them in $select.
    if (select.empty()) {
        GraphJson copy = item;
        copy.erase("internetMessageHeaders");
        return copy;
    }
    GraphJson out = GraphJson::object();
    // The contains checks are needed because item is const, and reading a missing key of a const
    // JSON object is undefined. Events may well have no etag, and unknown field names are skipped
    // without an error.
    if (item.contains("@odata.etag")) out["@odata.etag"] = item["@odata.etag"];
    out["id"] = item.value("id", "");
    for (const auto& field : split(select, ','))
        if (item.contains(field)) out[field] = item[field];
    return out;
}

// The phrase of a $search value: "..." with \" and \\ escapes.
bool search_phrase(const std::string& raw, std::string& phrase) {
    // Both quotes must be present; the size check stops a lone quote from counting as opening and
    // closing at once. A bare "" passes and gives an empty phrase.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    phrase.clear();
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        // The bound keeps an escape from swallowing the closing quote. The pre-increment skips the
        // backslash, so the character after it is added as it is and is not tested as a quote.
        if (raw[i] == '\\' && i + 2 < raw.size()) {
            phrase += raw[++i];
        } else if (raw[i] == '"') {
            return false;  // an unescaped quote ends the phrase early: a syntax error
        } else {
            phrase += raw[i];
        }
    }
    return true;
}

}  // namespace

GraphJson FakeGraph::message_json(const Message& m) {
    GraphJson to = GraphJson::array();
    for (const auto& a : m.to) to.push_back({{"emailAddress", {{"name", a}, {"address", a}}}});
    GraphJson headers = GraphJson::array();
    for (const auto& [k, v] : m.headers) headers.push_back({{"name", k}, {"value", v}});
    GraphJson from = GraphJson::object();
    // The sender is built from whichever parts are set. With neither, the object stays empty and
    // "from" is erased below, so a client sees a message without that key rather than one with
    // blank values.
    if (!m.from_name.empty() || !m.from_address.empty()) {
        GraphJson address = GraphJson::object();
        if (!m.from_name.empty()) address["name"] = m.from_name;
        if (!m.from_address.empty()) address["address"] = m.from_address;
        from["emailAddress"] = address;
    }
    // One timestamp serves as created, received and sent time, which is why the filter can compare
    // either date field with m.received. Draft state follows from the folder name alone.
    GraphJson j{{"@odata.etag", "W/\"CQAAABYAAA" + m.id + "\""},
                {"id", m.id},
                {"createdDateTime", m.received},
                {"receivedDateTime", m.received},
                {"sentDateTime", m.received},
                {"hasAttachments", m.has_attachments},
                {"internetMessageId", "<" + m.id + "@fake.outlook.com>"},
                {"bodyPreview", m.preview},
                {"importance", "normal"},
                {"conversationId", m.conversation_id},
                {"isRead", m.is_read},
                {"isDraft", m.folder == "drafts"},
                {"body", {{"contentType", m.body_type}, {"content", m.body}}},
                {"from", from},
                {"toRecipients", to},
                {"internetMessageHeaders", headers}};
    // An omitted subject leaves the key out, which differs from a subject that is present but
    // empty.
    if (!m.omit_subject) j["subject"] = m.subject;
    if (from.empty()) j.erase("from");
    return j;
}

// Prefixes are given without "/v1.0/": "me/messages" fits "/v1.0/me/messages" and also a path to a
// single message. The first fitting entry is used once and removed. It locks the mutex itself, so
// the caller must not hold it.
bool FakeGraph::raw_answer(const std::string& path, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    for (auto it = raw_.begin(); it != raw_.end(); ++it) {
        if (path.rfind("/v1.0/" + it->prefix, 0) != 0) continue;
        res.status = it->status;
        res.set_content(it->body, "application/json");
        raw_.erase(it);
        return true;
    }
    return false;
}

// An empty folder name means all folders. Query checks come first and return 400 before the mutex
// is taken; then one pass over the messages applies folder, filter and search together.
void FakeGraph::list(const httplib::Request& req, httplib::Response& res, const std::string& folder) {
    const std::string select = req.get_param_value("$select");
    const std::string filter = req.get_param_value("$filter");
    const bool has_search = req.has_param("$search");
    if (has_search && !filter.empty())
        return error(res, 400, "ErrorInvalidUrlQuery", "The query parameter '$filter' is invalid.");
    struct Term {
        std::string field, op, value;
    };
    std::vector<Term> terms;
    if (!filter.empty()) {
        std::string rest = filter;
        for (;;) {
            // Clauses are cut at " and ", which is five characters long. In "isRead eq false and
            // receivedDateTime ge 2026-01-01T00:00:00Z" it is found at 15, so the next clause
            // starts at 20. For the last clause pos is npos, and substr then takes the whole rest.
            auto pos = rest.find(" and ");
            std::string clause = rest.substr(0, pos);
            std::istringstream in(clause);
            Term t;
            in >> t.field >> t.op >> t.value;
            if ((t.field != "isRead" && t.field != "receivedDateTime" && t.field != "sentDateTime") ||
                (t.op != "eq" && t.op != "ge"))
                return error(res, 400, "BadRequest", "Invalid filter clause");
            terms.push_back(t);
            if (pos == std::string::npos) break;
            rest = rest.substr(pos + 5);
        }
    }
    std::string phrase;
    if (has_search && !search_phrase(req.get_param_value("$search"), phrase))
        return error(res, 400, "BadRequest", "Syntax error: character '\"' is not valid at position 0.");
    long long top = 10;
    if (req.has_param("$top")) {
        // std::stoll throws on text that is not a number and on values out of range; both become a
        // 400 here.
        try {
            top = std::stoll(req.get_param_value("$top"));
        } catch (...) {
            return error(res, 400, "BadRequest", "Invalid $top value.");
        }
    }
    std::lock_guard lock(mutex_);
    GraphJson value = GraphJson::array();
    long long total = 0;
    for (const auto& m : messages_) {
        if (!folder.empty() && m.folder != folder) continue;
        bool keep = true;
        for (const auto& t : terms) {
            if (t.field == "isRead")
                keep = keep && (m.is_read == (t.value == "true"));
            else
                keep = keep && m.received >= t.value;
        }
        if (has_search) {
            const std::string p = lower(phrase);
            // A phrase such as "from:ann" looks for "ann" in the sender's name or address. Any
            // other phrase is split into words that must each occur somewhere in the text, in any
            // order; an empty phrase has no words and excludes nothing.
            if (p.rfind("from:", 0) == 0) {
                const std::string who = p.substr(5);
                keep = keep && (lower(m.from_name).find(who) != std::string::npos ||
                                lower(m.from_address).find(who) != std::string::npos);
            } else {
                const std::string hay = lower(m.subject + " " + m.preview + " " + m.from_name + " " + m.body);
                for (const auto& word : split(p, ' ')) keep = keep && hay.find(word) != std::string::npos;
            }
        }
        if (!keep) continue;
        // The total is raised before the page limit is applied, so with 12 matches and the default
        // $top of 10 the page has 10 items and the count is 12.
        ++total;
        if (static_cast<long long>(value.size()) < top) value.push_back(project(message_json(m), select));
    }
    GraphJson out{{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#users('me')/messages"}};
    // The count is sent only if the client gives both the parameter and the ConsistencyLevel
    // header; with one of them missing the key is absent.
    if (req.get_param_value("$count") == "true" && req.get_header_value("ConsistencyLevel") == "eventual")
        out["@odata.count"] = total;
    out["value"] = value;
    json(res, out);
}

FakeGraph::FakeGraph(std::string token) : token_(std::move(token)) {
    auto& s = http_.server();
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        {
            // Recording comes before the token check, so refused requests are listed too. The
            // scope must end before raw_answer, which locks the same mutex.
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
        }
        if (req.get_header_value("Authorization") != "Bearer " + token_) {
            error(res, 401, "InvalidAuthenticationToken", "IDX14100: JWT is not well formed.");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (raw_answer(req.path, res)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get(R"(/v1\.0/me/mailFolders/([^/]+)/messages)", [this](const httplib::Request& req, httplib::Response& res) {
        // The folder in the path is matched without case, so "SentItems" works, but it is then
        // compared exactly with the fixture's folder, which must be in lower case.
        const std::string folder = lower(req.matches[1]);
        if (folder != "inbox" && folder != "sentitems" && folder != "drafts")
            return error(res, 404, "ErrorInvalidIdMalformed", "Id is malformed.");
        list(req, res, folder);
    });
    s.Get("/v1.0/me/messages", [this](const httplib::Request& req, httplib::Response& res) { list(req, res, ""); });
    s.Get(R"(/v1\.0/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            if (m.id == id) return json(res, project(message_json(m), req.get_param_value("$select")));
        error(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
    });
    s.Post("/v1.0/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
        GraphJson body = GraphJson::parse(req.body, nullptr, false);
        if (!body.is_object()) return error(res, 400, "RequestBodyRead", "Invalid JSON body.");
        std::lock_guard lock(mutex_);
        // These three fields overwrite whatever the client sent. The id has to be set first, since
        // the conversation id is built from it: "draft-1" gives "conv-draft-1". Events draw on the
        // same counter.
        body["id"] = "draft-" + std::to_string(next_id_++);
        body["isDraft"] = true;
        body["conversationId"] = "conv-" + body["id"].get<std::string>();
        drafts_.push_back(body);
        json(res, body, 201);
    });
    s.Post(R"(/v1\.0/me/messages/(.+)/createReply)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_) {
            if (m.id != id) continue;
            // The reply draft stays in the conversation of the original, is addressed to its
            // sender and quotes its body. The request body is not read, so a client adds its own
            // text with a later PATCH.
            GraphJson d{
                {"id", "draft-" + std::to_string(next_id_++)},
                {"isDraft", true},
                {"subject", "RE: " + m.subject},
                {"conversationId", m.conversation_id},
                {"replyTo", id},
                {"toRecipients",
                 GraphJson::array({{{"emailAddress", {{"name", m.from_name}, {"address", m.from_address}}}}})},
                {"body",
                 {{"contentType", "html"},
                  {"content", "<html><body><hr><b>From:</b> " + m.from_name + "<br>" + m.body + "</body></html>"}}}};
            drafts_.push_back(d);
            return json(res, d, 201);
        }
        error(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
    });
    s.Patch(R"(/v1\.0/me/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        GraphJson body = GraphJson::parse(req.body, nullptr, false);
        if (!body.is_object()) return error(res, 400, "RequestBodyRead", "Invalid JSON body.");
        std::lock_guard lock(mutex_);
        for (auto& d : drafts_) {
            if (d.value("id", "") != id) continue;
            // The merge is shallow: a patch with "body" replaces the whole body object, including
            // the quoted text of a reply, while keys it does not name stay. The loop takes d by
            // reference so that the change reaches the stored draft.
            for (auto& [k, v] : body.items()) d[k] = v;
            return json(res, d);
        }
        error(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
    });
    s.Get("/v1.0/me/calendarView", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("startDateTime") || !req.has_param("endDateTime"))
            return error(res, 400, "ErrorInvalidParameter",
                         "This request requires a time window specified by the query string parameters "
                         "StartDateTime and EndDateTime.");
        std::lock_guard lock(mutex_);
        // Sorting a copy leaves events() in insertion order.
        std::vector<GraphJson> sorted = events_;
        // Start times are compared as text, and the stable sort keeps events with equal starts in
        // the order they were added. Events seeded through add_event need a "start" object,
        // because the const lookup has no fallback for a missing key.
        std::stable_sort(sorted.begin(), sorted.end(), [](const GraphJson& a, const GraphJson& b) {
            return a["start"].value("dateTime", "") < b["start"].value("dateTime", "");
        });
        GraphJson value = GraphJson::array();
        const std::string select = req.get_param_value("$select");
        for (const auto& e : sorted) value.push_back(project(e, select));
        json(res, GraphJson{{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#users('me')/calendarView"},
                            {"value", value}});
    });
    s.Post("/v1.0/me/events", [this](const httplib::Request& req, httplib::Response& res) {
        GraphJson body = GraphJson::parse(req.body, nullptr, false);
        if (!body.is_object()) return error(res, 400, "RequestBodyRead", "Invalid JSON body.");
        // Presence is tested before body[k] is read, because that lookup on a non-const object
        // would insert a null under the missing key.
        for (const char* k : {"start", "end"})
            if (!body.contains(k) || !body[k].is_object() || !body[k].contains("dateTime") ||
                !body[k].contains("timeZone"))
                return error(res, 400, "ErrorPropertyValidationFailure", "At least one property failed validation.");
        std::lock_guard lock(mutex_);
        body["id"] = "ev-" + std::to_string(next_id_++);
        body["isAllDay"] = false;
        // A client that sends no attendees gets an empty array back, so the stored event has the
        // key either way.
        if (!body.contains("attendees")) body["attendees"] = GraphJson::array();
        events_.push_back(body);
        json(res, body, 201);
    });
}

// The handlers capture this, so the server is stopped before the object's members are destroyed.
FakeGraph::~FakeGraph() { stop(); }
void FakeGraph::start() { http_.start(); }
void FakeGraph::stop() { http_.stop(); }

void FakeGraph::add_message(Message m) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
}
void FakeGraph::add_event(GraphJson event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}
// The copy is made under the lock, so a test can read it while requests are still being served.
std::vector<GraphJson> FakeGraph::drafts() const {
    std::lock_guard lock(mutex_);
    return drafts_;
}
std::vector<GraphJson> FakeGraph::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}
// Entries queue up in the order pushed; two with the same prefix answer two requests in turn.
void FakeGraph::push_raw(const std::string& path_prefix, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    raw_.push_back({path_prefix, status, body});
}
std::vector<std::string> FakeGraph::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}
// Forgets recorded requests only; seeded data, drafts and queued raw answers remain.
void FakeGraph::clear_requests() {
    http_.clear_requests();
    std::lock_guard lock(mutex_);
    targets_.clear();
}

}  // namespace orbelo::test
