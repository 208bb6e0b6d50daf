/*
 * Runs the Outlook mail adapter against a local fake of the Graph service and checks two sides of
 * each exchange: the French sentence it answers and the HTTP requests it sends. The fixture starts
 * a server, seeds it with messages, passes actions through run_action and reads the recorded
 * requests back. The tests outside the fixture need no server: they feed raw Graph records to the
 * conversion functions, or check how the delegation layer offers the connector as a tool. Recorded
 * requests pile up within a test, so counts and first-match checks depend on when the list was
 * last cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/time.hpp"
#include "fakes/fake_graph.hpp"
#include "mail/mail_delegation.hpp"
#include "mail/mail_text.hpp"
#include "mail/outlook/outlook_adapter.hpp"

using namespace orbelo;
using namespace orbelo::mail;
using orbelo::test::FakeGraph;
using Clock = std::chrono::system_clock;

namespace {

// Writes an instant the way Graph does, for example 2026-06-06T14:00:00Z. tm_year counts from 1900
// and tm_mon from 0, hence the two additions. Fractions of a second are lost.
std::string utc(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "08h05" for a UTC time, in local time.
std::string local_hhmm(const std::string& iso) {
    // The optional from parse_iso is dereferenced unchecked, so callers must pass a date that
    // parses.
    std::time_t tt = Clock::to_time_t(*parse_iso(iso));
    std::tm tm{};
    // Uses the time zone of the process, so an expected sentence built from this result follows
    // the machine the tests run on.
    localtime_r(&tt, &tm);
    return fmt::format("{:02d}h{:02d}", tm.tm_hour, tm.tm_min);
}

// Derives the conversation, body and preview from the id: m1 gets "conv-m1", "Corps m1" and
// "apercu m1". The distinct texts let an expected answer show which message was read, and whether
// its body or its preview was used.
FakeGraph::Message msg(const std::string& id, const std::string& name, const std::string& address,
                       const std::string& subject, bool read = false,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeGraph::Message m;
    m.id = id;
    m.conversation_id = "conv-" + id;
    m.subject = subject;
    m.from_name = name;
    m.from_address = address;
    m.to = {"moi@orbelo.dev"};
    // Set relative to now so that the spoken age stays "il y a 30 minutes" on whatever day the
    // tests run. The expected sentences repeat this figure and must change with it.
    m.received = utc(Clock::now() - std::chrono::minutes(30));
    m.is_read = read;
    m.body = "Corps " + id;
    m.preview = "apercu " + id;
    m.headers = std::move(headers);
    return m;
}

// GoogleTest builds a new fixture object for every TEST_F, so messages, drafts and recorded
// requests do not carry over from one test to the next.
class OutlookTest : public ::testing::Test {
protected:
    void SetUp() override { fake.start(); }
    // Takes params by value because the action name is removed before the rest goes to run_action.
    // A new adapter is built for each call, so between two calls only the fake server remembers
    // anything.
    ConnectorResult run(Json params) {
        // Copied out first, since the erase below destroys the value.
        const std::string action = params["action"];
        params.erase("action");
        ActionContext ctx;
        // Returns no digest, so the expected sentences depend only on the messages and the
        // adapter's own wording.
        ctx.digest = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
        OutlookAdapter adapter(test::FAKE_GRAPH_TOKEN, fake.url());
        return run_action(adapter, action, params, ctx);
    }
    // The requests to a path (after the Graph root).
    std::vector<test::RecordedRequest> to(const std::string& path) {
        // Compares the whole path, so "me/messages" does not pick up "me/messages/m1". Requests
        // keep the order in which the fake lists them, which is what makes [0] and back()
        // meaningful to callers.
        std::vector<test::RecordedRequest> out;
        for (const auto& r : fake.requests())
            if (r.path == "/v1.0/" + path) out.push_back(r);
        return out;
    }
    // Covers the cases the listings must tell apart: an urgent subject, a sender without a display
    // name, a newsletter recognised by its header, and a message already read. Counts such as "3
    // messages non lus" come from here, so adding a message changes several expected sentences.
    void inbox() {
        fake.add_message(msg("m1", "Marie Dupont", "Marie@Exemple.fr", "Dossier bloqué"));
        fake.add_message(msg("m2", "", "jean.pierre_martin@exemple.fr", "Point hebdo"));
        fake.add_message(
            msg("m3", "Shop", "news@shop.fr", "Soldes", false, {{"List-Unsubscribe", "<mailto:u@shop.fr>"}}));
        fake.add_message(msg("m4", "Lu", "lu@exemple.fr", "Deja lu", true));
        // The sent message makes Marie someone the user has written to. Her address is in lower
        // case here and has capitals in m1.
        auto sent = msg("s1", "Moi", "moi@orbelo.dev", "Re: dossier", true);
        sent.folder = "sentitems";
        sent.to = {"marie@exemple.fr", "Bob@x.fr"};
        fake.add_message(sent);
    }
    FakeGraph fake;
};

TEST_F(OutlookTest, EachActionAgainstAFixtureInbox) {
    inbox();
    // Fixed dates keep the spoken days constant. The earlier event is added second, yet the
    // expected sentence names 02/01 before 03/01.
    fake.add_event({{"id", "e1"},
                    {"subject", "Dentiste"},
                    {"location", {{"displayName", "Lyon"}}},
                    {"isAllDay", false},
                    {"start", {{"dateTime", "2020-01-03T08:05:00.0000000"}, {"timeZone", "UTC"}}},
                    {"attendees", Json::array({{{"emailAddress", {{"address", "a@x.fr"}}}}})}});
    fake.add_event({{"id", "e2"},
                    {"isAllDay", true},
                    {"start", {{"dateTime", "2020-01-02T00:00:00.0000000"}, {"timeZone", "UTC"}}}});
    struct Case {
        const char* label;
        Json params;
        std::string vocal;
        std::string path;  // the listing request checked, when not empty
        // Lists just the parameters to compare; others in the request are not looked at.
        std::map<std::string, std::string> query;
    };
    const std::vector<Case> cases = {
        {"synthese of the week, unread",
         {{"action", "synthese"}, {"periode", "semaine"}},
         "3 messages non lus cette semaine. 1 a traiter en priorite : Marie Dupont, il y a 30 minutes : "
         "Dossier bloqué. 1 autre en suivi, dont Jean Pierre Martin (Point hebdo). 1 newsletters ou pubs "
         "ignorees.",
         "me/mailFolders/inbox/messages",
         {{"$top", "120"},
          {"$count", "true"},
          {"$select",
           "id,subject,from,toRecipients,receivedDateTime,importance,internetMessageHeaders,"
           "bodyPreview,conversationId"}}},
        {"urgent mail filters on unread alone",
         {{"action", "lire_urgences"}},
         "3 messages non lus. 1 important. Marie Dupont, il y a 30 minutes : Marie Dupont — urgent : Dossier "
         "bloqué. Jean Pierre Martin, il y a 30 minutes : Jean Pierre Martin : Point hebdo. 1 newsletters "
         "ignorees. Voulez-vous que je prepare des brouillons pour marie ?",
         "me/mailFolders/inbox/messages",
         {{"$top", "50"}, {"$filter", "isRead eq false"}}},
        {"search: the total is what came back",
         {{"action", "chercher"}, {"query", "hebdo"}},
         "1 resultat pour « hebdo ». Jean Pierre Martin, il y a 30 minutes : Point hebdo.",
         "me/messages",
         {{"$search", "\"hebdo\""}, {"$top", "5"}}},
        {"read the third newest of a sender that has one",
         {{"action", "lire_email"}, {"from_name", "marie"}, {"index", 3}},
         "De Marie Dupont, il y a 30 minutes. Objet : Dossier bloqué. Corps m1",
         "me/messages",
         {{"$search", "\"from:marie\""}, {"$top", "3"}, {"$select", "id"}}},
        {"calendar: an all-day event is its date",
         {{"action", "voir_agenda"}, {"periode", "semaine"}},
         "2 evenements cette semaine : le 02/01 : (sans titre). le 03/01 a " + local_hhmm("2020-01-03T08:05:00+00:00") +
             " : Dentiste (Lyon).",
         "me/calendarView",
         {{"$select", "id,subject,start,location,attendees,isAllDay"}, {"$orderby", "start/dateTime"}, {"$top", "20"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, reqs[0] could be a request left by an earlier row, since several rows
        // share a path.
        fake.clear_requests();
        auto r = run(c.params);
        EXPECT_TRUE(r.ok) << r.vocal;
        EXPECT_EQ(r.vocal, c.vocal);
        auto reqs = to(c.path);
        ASSERT_FALSE(reqs.empty());
        for (const auto& [k, v] : c.query) EXPECT_EQ(reqs[0].query[k], v) << k;
        // The header is expected on the mail listings; the calendar row is left out of this check.
        if (c.path != "me/calendarView") {
            EXPECT_EQ(reqs[0].header("ConsistencyLevel"), "eventual");
        }
    }
    // The week's filter: unread, then the UTC time seven days ago.
    fake.clear_requests();
    // Run again on a cleared list, so that the requests examined below, and the count of one for
    // SentItems, belong to this call alone.
    run(Json{{"action", "synthese"}, {"periode", "semaine"}});
    const std::string filter = to("me/mailFolders/inbox/messages")[0].query["$filter"];
    const std::string prefix = "isRead eq false and receivedDateTime ge ";
    ASSERT_EQ(filter.rfind(prefix, 0), 0u) << filter;
    // The 19 characters are the date and time up to the seconds, as in 2026-06-06T14:00:00. The
    // offset is added because the cut drops the final Z, which is checked separately.
    auto since = parse_iso(filter.substr(prefix.size(), 19) + "+00:00");
    ASSERT_TRUE(since);
    // Seven days are 10080 minutes. The margin of 2 absorbs rounding to whole minutes and the time
    // the call takes.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - *since).count(), 7 * 24 * 60, 2);
    EXPECT_EQ(filter.back(), 'Z');
    // Who the user writes to is read with a single request for up to 200 sent messages, asking for
    // nothing but their recipients.
    auto sent = to("me/mailFolders/SentItems/messages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query["$select"], "toRecipients");
    EXPECT_EQ(sent[0].query["$top"], "200");
    EXPECT_EQ(sent[0].query["$filter"].rfind("sentDateTime ge ", 0), 0u);
}

// The order of the calls matters: drafts[0], [1] and [2] are the new draft, the reply without a
// body and the reply with one.
TEST_F(OutlookTest, DraftsAndEvents) {
    inbox();
    auto fresh = run(Json{
        {"action", "creer_brouillon"}, {"to", "elodie@x.fr"}, {"subject", "Réunion"}, {"body", "Bonjour,\nà jeudi."}});
    ASSERT_TRUE(fresh.ok) << fresh.vocal;
    EXPECT_EQ(fresh.vocal, "Brouillon cree pour elodie@x.fr — sujet : Réunion. Vous pouvez le relire avant d'envoyer.");
    // No subject is given, so the sentence says "(reponse)" although the stored draft has the
    // subject "RE: Dossier bloqué".
    auto keep = run(Json{{"action", "creer_brouillon"}, {"to", "marie@exemple.fr"}, {"reply_to_id", "m1"}});
    ASSERT_TRUE(keep.ok) << keep.vocal;
    EXPECT_EQ(keep.vocal,
              "Brouillon cree pour marie@exemple.fr — sujet : (reponse). Vous pouvez le relire avant d'envoyer.");
    auto replaced = run(Json{{"action", "creer_brouillon"}, {"to", "x"}, {"reply_to_id", "m2"}, {"body", "Oui."}});
    ASSERT_TRUE(replaced.ok) << replaced.vocal;
    auto drafts = fake.drafts();
    ASSERT_EQ(drafts.size(), 3u);
    EXPECT_EQ(drafts[0]["subject"], "Réunion");
    EXPECT_EQ(drafts[0]["toRecipients"][0]["emailAddress"]["address"], "elodie@x.fr");
    EXPECT_EQ(drafts[0]["body"], (Json{{"contentType", "text"}, {"content", "Bonjour,\nà jeudi."}}));
    // An empty body keeps the reply Graph prefilled; a given one replaces it.
    EXPECT_EQ(drafts[1]["body"]["contentType"], "html");
    EXPECT_EQ(drafts[1]["subject"], "RE: Dossier bloqué");
    EXPECT_EQ(drafts[2]["body"], (Json{{"contentType", "text"}, {"content", "Oui."}}));
    // The reply is created from an empty JSON object, so the text "Oui." does not travel in this
    // request.
    EXPECT_EQ(to("me/messages/m2/createReply")[0].body, "{}");

    // A line break in the recipient or the subject could start another mail header, such as the
    // Bcc here, so both fields are tried.
    for (const Json& hostile :
         {Json{{"to", "a@x.fr\r\nBcc: evil@x.fr"}, {"subject", "S"}}, Json{{"to", "a@x.fr"}, {"subject", "S\nX"}}}) {
        Json in = hostile;
        in["action"] = "creer_brouillon";
        auto refused = run(in);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.vocal,
                  "Impossible de creer le brouillon : retour a la ligne refuse dans le destinataire ou l'objet");
    }
    // Still three: the refusals happened before a draft was stored.
    EXPECT_EQ(fake.drafts().size(), 3u);

    auto ev = run(Json{{"action", "creer_evenement"},
                       {"titre", "Point"},
                       {"debut", "2026-06-06T14:00"},
                       {"duree", 2},
                       {"invites", "a@x.fr;b@x.fr"}});
    ASSERT_TRUE(ev.ok) << ev.vocal;
    Json stored = fake.events().back();
    // The start given to the action has no offset. This parses the same time with the same
    // function, so the comparison holds in whatever zone the tests run.
    const auto local = *parse_iso("2026-06-06T14:00:00");
    EXPECT_EQ(stored["start"]["timeZone"], "UTC");
    // Graph keeps the zone in a separate field, so dateTime carries no offset; adding +00:00 makes
    // it the UTC instant that timeZone declares.
    EXPECT_EQ(*parse_iso(stored["start"]["dateTime"].get<std::string>() + "+00:00"), local);
    // A requested duration of 2 ends up as an event of five minutes, the shortest length accepted
    // here.
    EXPECT_EQ(*parse_iso(stored["end"]["dateTime"].get<std::string>() + "+00:00"), local + std::chrono::minutes(5));
    // Guests are split on ";" and written into the event's text, while attendees stays empty.
    // Graph sends invitations to listed attendees, so filling that field would contact people.
    EXPECT_EQ(stored["body"]["content"], "Invites a convier (depuis votre agenda) : a@x.fr, b@x.fr");
    EXPECT_TRUE(stored["attendees"].empty());
    auto bad = run(Json{{"action", "creer_evenement"}, {"titre", "P"}, {"debut", "demain"}});
    EXPECT_EQ(bad.vocal, "Impossible de creer l'evenement : date de debut illisible : demain");
}

// Text from the user ends up inside a quoted search phrase or a URL path, and must stay data in
// both.
TEST_F(OutlookTest, SearchPhrasesAndIdsStayInTheirPlace) {
    inbox();
    fake.add_message(msg("q1", "Le \"Boss\"", "boss@x.fr", "Prime \"exceptionnelle\" \\ fin"));
    auto r = run(Json{{"action", "chercher"}, {"query", "\"exceptionnelle\" \\"}});
    ASSERT_TRUE(r.ok) << r.vocal;
    EXPECT_EQ(r.data["count"], 1);
    // Each quote and backslash inside the phrase gains a backslash, and the outer pair of quotes
    // is added around the result. Unescaped, the first inner quote would close the phrase early.
    EXPECT_EQ(to("me/messages").back().query["$search"], "\"\\\"exceptionnelle\\\" \\\\\"");
    // A lone quote in a sender's name must not unbalance the from: phrase either.
    auto e = run(Json{{"action", "lire_email"}, {"from_name", "Le \"Boss"}});
    ASSERT_TRUE(e.ok) << e.vocal;

    fake.clear_requests();
    auto hostile = run(Json{{"action", "lire_email"}, {"email_id", "../../mailFolders/inbox?x=1"}});
    EXPECT_FALSE(hostile.ok);
    EXPECT_EQ(hostile.vocal.rfind("Lecture impossible : Graph HTTP 404: ", 0), 0u) << hostile.vocal;
    auto targets = fake.targets();
    ASSERT_EQ(targets.size(), 1u);
    // Slashes become %2F, the question mark %3F and the equals sign %3D, so the id remains one
    // path segment. The last "?" is the adapter's own and opens the real query.
    EXPECT_EQ(targets[0].rfind("/v1.0/me/messages/..%2F..%2FmailFolders%2Finbox%3Fx%3D1?", 0), 0u) << targets[0];
    // A bare ".." has no slash to encode, so its dots are encoded instead. Left plain, URL rules
    // would read the segment as the parent and drop "messages" from the path.
    run(Json{{"action", "creer_brouillon"}, {"to", "a"}, {"reply_to_id", ".."}});
    EXPECT_EQ(fake.targets().back(), "/v1.0/me/messages/%2E%2E/createReply");
}

TEST_F(OutlookTest, MalformedAnswersAreClearErrors) {
    struct Case {
        const char* label;
        const char* prefix;
        int status;
        std::string body;
        Json params;
        std::string vocal_start;
    };
    const std::string html(400, 'x');
    // Two kinds of bad listing are told apart: a body that does not parse gives "reponse
    // illisible", while valid JSON without a "value" array gives "reponse inattendue". The last
    // row is a success: the 201 is enough, and the title comes from the request because the answer
    // holds a number as its subject.
    const std::vector<Case> cases = {
        {"not JSON",
         "me/mailFolders",
         200,
         "<html>oops",
         {{"action", "synthese"}},
         "Impossible de lire la boite : Graph request failed: reponse illisible"},
        {"no value list",
         "me/mailFolders",
         200,
         "{}",
         {{"action", "lire_urgences"}},
         "Impossible de lire la boite : Graph: reponse inattendue"},
        {"value not a list",
         "me/messages",
         200,
         R"({"value": "x"})",
         {{"action", "chercher"}, {"query", "a"}},
         "Recherche impossible : Graph: reponse inattendue"},
        {"truncated",
         "me/messages",
         200,
         R"({"value": [{"id": "a")",
         {{"action", "chercher"}, {"query", "a"}},
         "Recherche impossible : Graph request failed: reponse illisible"},
        {"server error excerpt cut at 200",
         "me/calendarView",
         503,
         html,
         {{"action", "voir_agenda"}},
         "Impossible de lire l'agenda : Graph HTTP 503: " + std::string(200, 'x')},
        {"event without id",
         "me/events",
         201,
         R"({"subject": 3})",
         {{"action", "creer_evenement"}, {"titre", "P"}, {"debut", "2026-06-06T14:00"}},
         "Evenement « P » cree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Queues the answer before the action runs. The path is given by its start, so
        // "me/mailFolders" covers the inbox listing.
        fake.push_raw(c.prefix, c.status, c.body);
        auto r = run(c.params);
        // Compares only the start of the sentence and leaves r.ok alone, as the table mixes
        // failures with one success.
        EXPECT_EQ(r.vocal.rfind(c.vocal_start, 0), 0u) << r.vocal;
    }
    // Odd items and fields inside a good list never break the listing.
    fake.push_raw("me/messages", 200,
                  R"({"value": [1, {"id": 5, "from": "x", "subject": null, "receivedDateTime": "hier"}]})");
    auto odd = run(Json{{"action", "chercher"}, {"query", "a"}});
    EXPECT_TRUE(odd.ok) << odd.vocal;

    // Built by hand because run() always passes the token the fake accepts.
    OutlookAdapter wrong("wrong", fake.url());
    auto denied = run_action(wrong, "chercher", Json{{"query", "x"}});
    EXPECT_EQ(denied.vocal.rfind(
                  "Recherche impossible : Graph HTTP 401: {\"error\":{\"code\":\"InvalidAuthenticationToken\"", 0),
              0u)
        << denied.vocal;
}

// These calls only convert records, so the adapter gets a placeholder address and no server is
// started.
TEST(OutlookRecords, SendersDatesAndBodies) {
    OutlookAdapter adapter("t", "http://127.0.0.1:1");
    auto e = adapter.normalize_meta(Json{{"id", "1"},
                                         {"from", {{"emailAddress", {{"address", "Jean.PIERRE_x@y.fr"}}}}},
                                         {"subject", ""},
                                         {"receivedDateTime", ""}});
    // With no display name, the part before the @ is split on dots and underscores and each word
    // capitalised; the address itself is put in lower case.
    EXPECT_EQ(e.from_name, "Jean Pierre X");
    EXPECT_EQ(e.from_email, "jean.pierre_x@y.fr");
    EXPECT_EQ(e.subject, "(sans objet)");
    EXPECT_EQ(e.received_at_relative, "date inconnue");
    // A date that cannot be parsed is spoken as its day part instead of being dropped. Only an
    // empty one becomes "date inconnue".
    EXPECT_EQ(adapter.normalize_meta(Json{{"receivedDateTime", "2026-13-99Tzz"}}).received_at_relative, "2026-13-99");
    auto h = adapter.triage_headers(
        Json{{"from", {{"emailAddress", {{"name", "Léa"}, {"address", "l@x.fr"}}}}},
             {"toRecipients",
              Json::array({{{"emailAddress", {{"address", "a@x.fr"}}}}, {{"emailAddress", {{"address", "b@x.fr"}}}}})},
             {"internetMessageHeaders", Json::array({{{"name", "List-Id"}, {"value", "1"}},
                                                     {{"name", "LIST-ID"}, {"value", "2"}},
                                                     {{"name", "X-Other"}, {"value", "3"}}})}});
    EXPECT_EQ(h["from"], "Léa <l@x.fr>");
    EXPECT_EQ(h["to"], "a@x.fr, b@x.fr");
    // Header names are folded to lower case, so List-Id and LIST-ID share one key and the later
    // value wins. Headers of no use to triage, such as X-Other, are left out.
    EXPECT_EQ(h["list-id"], "2");
    EXPECT_FALSE(h.count("x-other"));

    struct Body {
        Json raw;
        std::string text;
    };
    // Shows the steps in turn: the preview stands in for an absent body, HTML is reduced to its
    // text, the quoted earlier mail is cut from a reply, and a text of 600 letters keeps 500
    // followed by the truncation mark.
    const std::vector<Body> bodies = {
        {{{"bodyPreview", "apercu"}}, "apercu"},
        {{{"body", {{"contentType", "HTML"}, {"content", "<p>Bonjour <b>Léa</b></p><img src='x'>"}}}}, "Bonjour Léa"},
        {{{"body", {{"contentType", "text"}, {"content", "Oui.\n\nLe lun. 1 juin, Paul a écrit :\n> avant"}}}}, "Oui."},
        {{{"body", {{"contentType", "text"}, {"content", std::string(600, 'a')}}}},
         std::string(500, 'a') + TRUNCATION_MARK},
    };
    for (const auto& b : bodies) EXPECT_EQ(outlook_plain_text(b.raw), b.text);

    // A time without an offset is taken as UTC and loses its fraction; one with an offset is
    // converted, so 14:00+02:00 becomes 12:00. Text that is not a date comes back unchanged.
    EXPECT_EQ(graph_start_iso("2026-06-06T00:00:00.0000000"), "2026-06-06T00:00:00+00:00");
    EXPECT_EQ(graph_start_iso("2026-06-06T14:00:00+02:00"), "2026-06-06T12:00:00+00:00");
    EXPECT_EQ(graph_start_iso("plus tard"), "plus tard");
    EXPECT_EQ(graph_start_iso(""), "");
}

TEST(OutlookConnector, EarlyChecksAndDelegation) {
    EXPECT_EQ(outlook_run(Json{{"action", "synthese"}}).vocal,
              "Token Outlook non disponible. Reconnectez votre compte Outlook dans Connexions.");
    EXPECT_EQ(outlook_run(Json{{"_token", "t"}}).vocal, "Parametre 'action' manquant.");
    EXPECT_EQ(outlook_describe().to_json()["script"], "outlook");

    MailToolDelegation::Hooks hooks;
    // Only listed connectors become tools, which is why exactly one is expected below.
    hooks.listed = [](const std::string& id) { return id == "orbelo-outlook"; };
    // With no token stored, execute must answer with an error of its own instead of running the
    // connector.
    hooks.load_token = [](const std::string&) { return std::optional<std::string>(); };
    MailToolDelegation d(hooks);
    auto tools = d.connector_tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "connector_outlook");
    EXPECT_EQ(tools[0].description.rfind("Gestion Outlook vocale — synthese, recherche, lecture, brouillons "
                                         "Actions disponibles — lire_urgences: Lit les emails urgents",
                                         0),
              0u);
    EXPECT_EQ(tools[0].parameters["required"], Json::array({"action"}));
    auto missing = d.execute("connector_outlook", Json{{"action", "synthese"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Token Outlook indisponible. Connectez votre compte dans Connexions → Outlook.");
    EXPECT_EQ(d.execute("agent_x", Json::object()).ok, false);

    // An exception from the registry must not escape: the delegation then offers no tools. hooks
    // was copied into d's constructor call or read there, so a new delegation is built to use this
    // one.
    hooks.listed = [](const std::string&) -> bool { throw std::runtime_error("registre illisible"); };
    EXPECT_TRUE(MailToolDelegation(hooks).connector_tools().empty());
}

// Follows a call from the tool name to the fake server and back. A connector list is passed in so
// that the Outlook entry can point at the fake's address.
TEST_F(OutlookTest, DelegationRunsTheConnectorWithItsToken) {
    inbox();
    MailToolDelegation::Hooks hooks;
    hooks.listed = [](const std::string&) { return true; };
    // Answers for this one id, so the call succeeds only if the delegation asks for the token
    // under the connector's own id.
    hooks.load_token = [](const std::string& id) {
        return id == "orbelo-outlook" ? std::optional<std::string>(test::FAKE_GRAPH_TOKEN) : std::nullopt;
    };
    const std::string base = fake.url();
    // The token arrives inside the input as "_token". It is removed along with the action name,
    // leaving run_action just the action's parameters.
    std::vector<BuiltinConnector> connectors{{"orbelo-outlook", outlook_describe, [base](const Json& in) {
                                                  OutlookAdapter a(in["_token"], base);
                                                  Json p = in;
                                                  p.erase("_token");
                                                  p.erase("action");
                                                  ActionContext ctx;
                                                  ctx.digest = [](const std::string&, const std::string&) {
                                                      return std::optional<std::string>();
                                                  };
                                                  return run_action(a, in["action"], p, ctx);
                                              }}};
    MailToolDelegation d(hooks, connectors);
    // params and top-level entries both reach the action; params win.
    auto r = d.execute("connector_outlook", Json{{"action", "lire_urgences"}, {"params", {{"x", 1}}}, {"x", 2}});
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    // Suggested actions are added to the content as a list after a blank line, below the spoken
    // sentence.
    EXPECT_NE(r.content.find("\n\nActions suggérees :\n- Preparer reponse pour Marie Dupont"), std::string::npos)
        << r.content;
    // Action names are matched exactly, so the accented spelling is unknown. The message is
    // returned in error.
    auto bad = d.execute("connector_outlook", Json{{"action", "synthèse"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.value_or("").rfind("Action inconnue", 0), 0u) << bad.error.value_or("");
}

}  // namespace
