/*
 * Drives the Gmail adapter and the shared mail actions against a fake Google server, then checks
 * both the spoken French answer and the HTTP requests that led to it. The fixture starts one fake
 * per test, and its run helper sends a request through run_action with an adapter whose mail and
 * calendar addresses both point at that fake. Tests first load messages or events, then run an
 * action, then read back what the fake recorded, so the order of these steps matters. Other tests
 * call the body, sender and header helpers directly, without a server. Drafts are decoded by a
 * python3 process, which the machine must provide.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/process.hpp"
#include "base/time.hpp"
#include "core/config/crypto.hpp"
#include "fakes/fake_gmail.hpp"
#include "mail/gmail/gmail_adapter.hpp"
#include "mail/mail_text.hpp"

using namespace orbelo;
using namespace orbelo::mail;
using orbelo::test::FakeGmail;
using Clock = std::chrono::system_clock;

namespace {

// Gmail gives internalDate in milliseconds since the epoch, so the moment m minutes before now is
// converted to that unit.
long long ms_ago(std::chrono::minutes m) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((Clock::now() - m).time_since_epoch()).count();
}

// Builds a message in the shape of the Gmail API: labels, a header list, and a body in base64url.
// Headers in extra are appended after the three basic ones and replace nothing. The thread id is
// derived from the id, "t-m1" for "m1", which the draft test relies on.
FakeGmail::Message msg(const std::string& id, const std::string& from, const std::string& subject,
                       std::vector<std::string> labels = {"INBOX", "UNREAD"},
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    FakeGmail::Message m;
    m.id = id;
    m.thread_id = "t-" + id;
    m.labels = std::move(labels);
    // The expected texts say "il y a 30 minutes", so a message has to be read shortly after it is
    // built.
    m.internal_date_ms = ms_ago(std::chrono::minutes(30));
    m.headers = {{"From", from}, {"To", "moi@orbelo.dev"}, {"Subject", subject}};
    for (auto& h : extra) m.headers.push_back(h);
    m.snippet = "apercu de " + id;
    m.payload_body = {{"mimeType", "text/plain"}, {"body", {{"data", FakeGmail::b64url("Corps " + id)}}}};
    return m;
}

// GoogleTest creates a new fixture object for each TEST_F, so messages, drafts and recorded
// requests do not carry over from one test to the next.
class GmailTest : public ::testing::Test {
protected:
    void SetUp() override { fake.start(); }
    // Splits the inputs as run_action expects them: the action name goes in its own argument and
    // the rest, without the token, becomes the parameters. A new adapter is built for each call,
    // so consecutive runs in a test share only the state of the fake.
    ConnectorResult run(Json inputs) {
        inputs["_token"] = test::FAKE_GOOGLE_TOKEN;
        ActionContext ctx;
        // With no digest text returned, the summary falls back on its own wording, such as "1
        // autre en suivi, dont ...".
        ctx.digest = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
        GmailAdapter adapter(test::FAKE_GOOGLE_TOKEN, fake.url(), fake.url());
        Json params = inputs;
        params.erase("_token");
        params.erase("action");
        return run_action(adapter, inputs["action"], params, ctx);
    }
    // Returns the search strings of the listings in the order they arrived. The path must match
    // exactly, which leaves out reads of single messages, whose path continues with an id.
    std::vector<std::string> list_queries() {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            if (r.path == "/gmail/v1/users/me/messages" && r.query.count("q")) out.push_back(r.query.at("q"));
        return out;
    }
    FakeGmail fake;
};

// The three inbox messages fall into three groups: m1 is a priority, m2 is ordinary mail to follow
// up and m3 is a newsletter. That gives the 3 = 1 + 1 + 1 of the spoken summary.
TEST_F(GmailTest, ActionsAgainstFixtureInboxes) {
    // The address is in mixed case here and in lower case in the sent message below, so the two
    // only match once case is removed.
    fake.add_message(msg("m1", "\"Marie Dupont\" <Marie@Exemple.fr>", "Dossier bloqué"));
    fake.add_message(msg("m2", "jean.pierre_martin@exemple.fr", "Point hebdo"));
    fake.add_message(
        msg("m3", "Shop <news@shop.fr>", "Soldes", {"INBOX", "UNREAD"}, {{"List-Unsubscribe", "<mailto:u@shop.fr>"}}));
    auto sent = msg("s1", "moi@orbelo.dev", "Re: dossier", {"SENT"});
    // The header name is in lower case and the value holds two recipients, so the reading of sent
    // mail has to cope with both.
    sent.headers = {{"From", "moi@orbelo.dev"}, {"to", "Marie <marie@exemple.fr>, Bob <bob@x.fr>"}};
    fake.add_message(sent);

    auto r = run(Json{{"action", "synthese"}, {"periode", "semaine"}, {"scope", "tous"}});
    ASSERT_TRUE(r.ok) << r.vocal;
    EXPECT_EQ(r.vocal,
              "3 messages cette semaine. 1 a traiter en priorite : Marie Dupont, il y a 30 minutes : "
              "Dossier bloqué. 1 autre en suivi, dont Jean Pierre Martin (Point hebdo). 1 newsletters ou "
              "pubs ignorees.");
    auto queries = list_queries();
    ASSERT_GE(queries.size(), 2u);
    // The period "semaine" becomes newer_than:7d, and the scope "tous" leaves out the is:unread
    // term seen in the lire_urgences query further down.
    EXPECT_EQ(queries[0], "in:inbox -category:promotions -category:social newer_than:7d");
    // The rest of this query depends on the current date, so only its start is compared; rfind
    // with position 0 is a "starts with" test.
    EXPECT_EQ(queries[1].rfind("in:sent after:", 0), 0u);
    // Metadata reads ask for the triage headers only.
    for (const auto& req : fake.requests())
        if (req.path == "/gmail/v1/users/me/messages/m1") {
            EXPECT_EQ(req.query.at("format"), "metadata");
        }

    // Without this reset, the first query below would still be the one from the synthese run.
    fake.clear_requests();
    auto u = run(Json{{"action", "lire_urgences"}});
    ASSERT_TRUE(u.ok) << u.vocal;
    EXPECT_EQ(list_queries()[0], "is:unread in:inbox -category:promotions -category:social");
    // The preview comes from the decoded payload; the snippet would read "apercu de m1".
    EXPECT_EQ(u.data["emails"][0]["body_preview"], "Corps m1");
    // Ordinary mail from m2 is read out after the urgent message, but it does not count in "1
    // important" and gets no offer of a draft.
    EXPECT_EQ(u.vocal,
              "3 messages non lus. 1 important. Marie Dupont, il y a 30 minutes : Marie Dupont — urgent : "
              "Dossier bloqué. Jean Pierre Martin, il y a 30 minutes : Jean Pierre Martin : Point hebdo. 1 "
              "newsletters ignorees. Voulez-vous que je prepare des brouillons pour marie ?");

    auto c = run(Json{{"action", "chercher"}, {"query", "hebdo"}});
    EXPECT_EQ(c.vocal, "1 resultat pour « hebdo ». Jean Pierre Martin, il y a 30 minutes : Point hebdo.");

    // find_id with index 3 and two matches returns the second.
    fake.add_message(msg("m4", "Marie <marie@exemple.fr>", "Encore"));
    // m1 and m4 both match "marie", so index 3 is brought down to 2 and lands on m4.
    auto e = run(Json{{"action", "lire_email"}, {"from_name", "marie"}, {"index", 3}});
    EXPECT_EQ(e.vocal, "De Marie, il y a 30 minutes. Objet : Encore. Corps m4");

    // The spoken text has three layers: the prefix of the action, the status in brackets, then the
    // message taken from the error body.
    auto bad = GmailAdapter("wrong", fake.url(), fake.url());
    auto denied = run_action(bad, "chercher", Json{{"query", "x"}});
    EXPECT_EQ(denied.vocal,
              "Recherche impossible : Google API (401) : Request had invalid authentication credentials.");
}

// An id is data from the caller and must stay a single path segment. Slash, question mark and
// equals sign become %2F, %3F and %3D, so they can neither change the path nor add a query.
TEST_F(GmailTest, IdsStayInOnePathSegment) {
    auto r = run(Json{{"action", "lire_email"}, {"email_id", "../../drafts?x=1"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.vocal, "Lecture impossible : Google API (404) : Requested entity was not found.");
    auto targets = fake.targets();
    // One request shows that the 404 was neither retried nor followed by another read.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], "/gmail/v1/users/me/messages/..%2F..%2Fdrafts%3Fx%3D1?format=full");
    // Dots are kept as they are inside a longer id, as above, but an id made only of ".." would
    // read as the parent path, so here the dots are encoded too.
    run(Json{{"action", "lire_email"}, {"email_id", ".."}});
    EXPECT_EQ(fake.targets().back(), "/gmail/v1/users/me/messages/%2E%2E?format=full");
}

// Checks how the readable text is picked and trimmed, by handing message JSON straight to
// gmail_plain_text without any HTTP.
TEST_F(GmailTest, BodiesFromMimeParts) {
    const std::string long_text(700, 'a');
    struct Case {
        const char* label;
        Json payload;
        // The fallback when the payload gives no text, either because the plain part is empty or
        // because its base64 does not decode.
        std::string snippet;
        std::string body;
    };
    // In the HTML case the style block and image vanish and the end of a paragraph becomes a line
    // break. An empty plain part leads to the snippet even though an HTML sibling holds "x". Text
    // is cut at the "-- " signature line and at the "a écrit :" line that opens a quoted reply.
    // The 700 letters are cut to 500 before the marker is added. Keep the order, because the third
    // entry is used again after the loop.
    const std::vector<Case> cases = {
        {"html only",
         {{"mimeType", "text/html"},
          {"body",
           {{"data", FakeGmail::b64url("<html><head><style>p{}</style></head><body><p>Bonjour "
                                       "<b>Léa</b>,</p><p>voir <a href='https://x'>le lien</a>"
                                       "<img src='y.png'></p></body></html>")}}}},
         "",
         "Bonjour Léa,\nvoir le lien"},
        {"multipart with an empty text part falls back to the snippet",
         {{"mimeType", "multipart/alternative"},
          {"parts", Json::array({{{"mimeType", "text/plain"}, {"body", {{"size", 0}}}},
                                 {{"mimeType", "text/html"}, {"body", {{"data", FakeGmail::b64url("<p>x</p>")}}}}})}},
         "le snippet",
         "le snippet"},
        {"nested plain part, quoted reply and signature removed",
         {{"mimeType", "multipart/mixed"},
          {"parts",
           Json::array(
               {{{"mimeType", "multipart/alternative"},
                 {"parts",
                  Json::array({{{"mimeType", "text/plain"},
                                {"body", {{"data", FakeGmail::b64url("Oui pour jeudi.\r\n-- \r\nMarc\r\n")}}}}})}},
                {{"mimeType", "application/pdf"}, {"filename", "a.pdf"}, {"body", {{"attachmentId", "att1"}}}}})}},
         "",
         "Oui pour jeudi."},
        {"french attribution",
         {{"mimeType", "text/plain"},
          {"body", {{"data", FakeGmail::b64url("D'accord.\n\nLe lun. 1 juin, Paul a écrit :\n> avant")}}}},
         "",
         "D'accord."},
        {"cut at 500 with the marker",
         {{"mimeType", "text/plain"}, {"body", {{"data", FakeGmail::b64url(long_text)}}}},
         "",
         std::string(500, 'a') + TRUNCATION_MARK},
        {"broken base64", {{"mimeType", "text/plain"}, {"body", {{"data", "***"}}}}, "repli", "repli"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json raw{{"id", "x"}, {"snippet", c.snippet}, {"payload", c.payload}};
        EXPECT_EQ(gmail_plain_text(raw), c.body);
    }
    // normalize_full works from the JSON it is given, so this adapter needs no server behind its
    // address.
    GmailAdapter adapter("t", "http://127.0.0.1:1", "http://127.0.0.1:1");
    // The third payload has a PDF part with a filename, which sets has_attachment, and no headers,
    // which gives the placeholder subject.
    auto d = adapter.normalize_full(Json{{"id", "x"}, {"payload", cases[2].payload}});
    EXPECT_TRUE(d.has_attachment);
    EXPECT_EQ(d.subject, "(sans objet)");
}

// A comma inside quotes belongs to the name. Without a display name, one is made from the part
// before the @: dots and underscores split the words and each is capitalised, so
// "jean.PIERRE_martin" becomes "Jean Pierre Martin". The address is returned in lower case.
TEST(GmailSender, NamesAndAddresses) {
    EXPECT_EQ(parse_sender("\"Dupont, Marie\" <Marie@X.fr>"),
              std::make_pair(std::string("Dupont, Marie"), std::string("marie@x.fr")));
    EXPECT_EQ(parse_sender("jean.PIERRE_martin@x.fr"),
              std::make_pair(std::string("Jean Pierre Martin"), std::string("jean.pierre_martin@x.fr")));
    EXPECT_EQ(parse_sender("<a.b@x.fr>"), std::make_pair(std::string("A B"), std::string("a.b@x.fr")));
}

// The draft as python3's email module reads it back.
Json parse_with_python(const std::string& raw_b64url) {
    // The raw draft may come without padding, so "=" is added until the length is a multiple of 4;
    // 10 characters would get two.
    std::string padded = raw_b64url;
    while (padded.size() % 4) padded += '=';
    auto bytes = base64_decode(padded, true);
    // EXPECT is needed in this helper because ASSERT returns without a value, which does not
    // compile in a function that returns Json.
    EXPECT_TRUE(bytes.has_value());
    ProcessOptions p;
    // The script reads the message from standard input and prints one JSON object. Python's
    // default policy decodes encoded header words, so accents can be compared directly, and an
    // absent Subject, In-Reply-To or References comes back as null.
    p.argv = {"python3", "-c",
              "import sys, json, email\n"
              "from email import policy\n"
              "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)\n"
              "print(json.dumps({'to': str(m['To']), 'subject': m['Subject'], 'in_reply_to': m['In-Reply-To'],"
              " 'references': m['References'], 'charset': m.get_content_charset(),"
              " 'body': m.get_content(), 'defects': len(m.defects), 'keys': list(m.keys())}))\n"};
    p.stdin_mode = StdinMode::pipe;
    auto r = run_process(p, bytes.value_or(""), std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    // With exceptions turned off, output that is not JSON gives a discarded value here instead of
    // a parse error.
    return Json::parse(r->stdout_text, nullptr, false);
}

// Creates three drafts and reads them back in that order: a new message, a reply to m1, and a
// reply to an id that does not exist.
TEST_F(GmailTest, DraftsReadBackByPythonEmail) {
    auto orig = msg("m1", "Marie <marie@x.fr>", "Budget");
    orig.headers.push_back({"Message-ID", "<abc@mail.x.fr>"});
    fake.add_message(orig);

    // The subject holds accents and a long dash and exceeds the 75 characters allowed for one
    // encoded word, so it tests that Python gets the same text back without defects.
    auto r = run(Json{{"action", "creer_brouillon"},
                      {"to", "Élodie Brûlé <elodie@x.fr>"},
                      {"subject", "Réunion de l'équipe — ordre du jour très détaillé pour la semaine prochaine"},
                      {"body", "Bonjour,\nà jeudi.\n"}});
    ASSERT_TRUE(r.ok) << r.vocal;
    // A reply may leave out its subject: the spoken text then says "(reponse)" and the draft
    // carries no Subject header.
    auto reply = run(Json{{"action", "creer_brouillon"}, {"to", "marie@x.fr"}, {"reply_to_id", "m1"}});
    ASSERT_TRUE(reply.ok) << reply.vocal;
    EXPECT_EQ(reply.vocal,
              "Brouillon cree pour marie@x.fr — sujet : (reponse). Vous pouvez le relire avant d'envoyer.");
    // An original that cannot be found does not block the draft, which is created as a new message
    // without reply headers or thread id.
    auto lost =
        run(Json{{"action", "creer_brouillon"}, {"to", "marie@x.fr"}, {"reply_to_id", "absent"}, {"subject", "S"}});
    ASSERT_TRUE(lost.ok) << lost.vocal;

    auto drafts = fake.drafts();
    ASSERT_EQ(drafts.size(), 3u);
    Json first = parse_with_python(drafts[0]["message"]["raw"]);
    EXPECT_EQ(first["to"], "Élodie Brûlé <elodie@x.fr>");
    EXPECT_EQ(first["subject"], "Réunion de l'équipe — ordre du jour très détaillé pour la semaine prochaine");
    EXPECT_EQ(first["charset"], "utf-8");
    EXPECT_EQ(first["body"], "Bonjour,\nà jeudi.\n");
    EXPECT_EQ(first["defects"], 0);
    EXPECT_FALSE(drafts[0]["message"].contains("threadId"));

    Json second = parse_with_python(drafts[1]["message"]["raw"]);
    // The original has no References header of its own, so both reply headers hold just its
    // Message-ID.
    EXPECT_EQ(second["in_reply_to"], "<abc@mail.x.fr>");
    EXPECT_EQ(second["references"], "<abc@mail.x.fr>");
    EXPECT_EQ(second["subject"], nullptr);
    EXPECT_EQ(drafts[1]["message"]["threadId"], "t-m1");

    Json third = parse_with_python(drafts[2]["message"]["raw"]);
    EXPECT_EQ(third["in_reply_to"], nullptr);
    EXPECT_FALSE(drafts[2]["message"].contains("threadId"));

    // A line break in either field would begin a new header line, such as a Bcc. CRLF in the
    // recipient and a bare LF in the subject must both be refused.
    for (const Json& hostile : {Json{{"to", "a@x.fr\r\nBcc: evil@x.fr"}, {"subject", "S"}},
                                Json{{"to", "a@x.fr"}, {"subject", "S\nBcc: evil@x.fr"}}}) {
        Json in = hostile;
        in["action"] = "creer_brouillon";
        auto refused = run(in);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.vocal,
                  "Impossible de creer le brouillon : retour a la ligne refuse dans le destinataire ou l'objet");
    }
    // The count is still 3, so both refusals came before a draft was stored.
    EXPECT_EQ(fake.drafts().size(), 3u);
}

TEST_F(GmailTest, CalendarListingAndEvents) {
    fake.add_event({{"id", "e1"},
                    {"summary", "Dentiste"},
                    {"location", "Lyon"},
                    {"start", {{"dateTime", iso_local_offset(Clock::now() + std::chrono::hours(1))}}}});
    // An all-day event has "date" in place of "dateTime" and is spoken without an hour. It has no
    // summary, which gives the placeholder title. The fake returns it although 2020 lies outside
    // the requested week.
    fake.add_event({{"id", "e2"}, {"start", {{"date", "2020-01-02"}}}, {"attendees", Json::array({{{"email", "a"}}})}});
    auto r = run(Json{{"action", "voir_agenda"}, {"periode", "semaine"}});
    ASSERT_TRUE(r.ok) << r.vocal;
    EXPECT_EQ(r.data["events"][1]["title"], "(sans titre)");
    EXPECT_EQ(r.data["events"][1]["attendees_count"], 1);
    EXPECT_NE(r.vocal.find("le 02/01 : (sans titre)."), std::string::npos) << r.vocal;
    auto req = fake.requests().back();
    // In the Calendar API, singleEvents expands recurring events into separate ones, and ordering
    // by startTime is accepted only with it.
    EXPECT_EQ(req.query.at("singleEvents"), "true");
    EXPECT_EQ(req.query.at("orderBy"), "startTime");
    EXPECT_EQ(req.query.at("maxResults"), "20");
    auto t0 = parse_iso(req.query.at("timeMin")), t1 = parse_iso(req.query.at("timeMax"));
    ASSERT_TRUE(t0 && t1);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(*t1 - *t0).count(), 24 * 7);

    // No duration is given, so the event gets the default of 30 minutes and ends at 14:30.
    auto c = run(Json{{"action", "creer_evenement"},
                      {"titre", "Point"},
                      {"debut", "2026-06-06T14:00"},
                      {"invites", "a@x.fr;b@x.fr"}});
    ASSERT_TRUE(c.ok) << c.vocal;
    Json ev = fake.events().back();
    // Guests are written into the description and kept out of attendees, and sendUpdates is
    // "none", so creating the event sends them no invitation.
    EXPECT_EQ(ev["sendUpdates"], "none");
    EXPECT_FALSE(ev.contains("attendees"));
    EXPECT_EQ(ev["description"], "Invites a convier (depuis votre agenda) : a@x.fr, b@x.fr");
    auto start = parse_iso(ev["start"]["dateTime"].get<std::string>());
    auto end = parse_iso(ev["end"]["dateTime"].get<std::string>());
    ASSERT_TRUE(start && end);
    // Compared as points in time, so the test does not depend on how the adapter writes the time
    // zone offset.
    EXPECT_EQ(*start, *parse_iso("2026-06-06T14:00:00"));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(*end - *start).count(), 30);

    auto bad = run(Json{{"action", "creer_evenement"}, {"titre", "P"}, {"debut", "demain"}});
    EXPECT_EQ(bad.vocal, "Impossible de creer l'evenement : date de debut illisible : demain");
}

// Separates two kinds of bad answer. A body that is not JSON, or an error status, fails with a
// spoken message; a JSON object whose fields have the wrong types is accepted, with those fields
// treated as absent.
TEST_F(GmailTest, MalformedAnswersAreClearErrors) {
    fake.add_message(msg("m1", "Marie <marie@x.fr>", "Budget"));
    struct Case {
        const char* label;
        const char* prefix;
        int status;
        std::string body;
        Json params;
        // Only the start of the spoken text is compared; an empty string accepts any text, which
        // leaves ok as the check.
        std::string vocal_start;
        bool ok = false;
    };
    const std::vector<Case> cases = {
        {"listing not JSON",
         "/gmail/v1/users/me/messages",
         200,
         "<html>",
         {{"action", "synthese"}},
         "Impossible de lire la boite : Google API (200) : reponse illisible"},
        {"truncated listing",
         "/gmail/v1/users/me/messages",
         200,
         R"({"messages": [{"id": "m1")",
         {{"action", "chercher"}, {"query", "x"}},
         "Recherche impossible : Google API (200) : reponse illisible"},
        {"odd listing shapes count as nothing",
         "/gmail/v1/users/me/messages",
         200,
         R"({"messages": "x", "resultSizeEstimate": "beaucoup"})",
         {{"action", "chercher"}, {"query", "x"}},
         "Aucun",
         true},
        {"error without its object",
         "/gmail/v1/users/me/messages/m1",
         500,
         "[]",
         {{"action", "lire_email"}, {"email_id", "m1"}},
         "Lecture impossible : Google API (500)"},
        {"full message of odd types",
         "/gmail/v1/users/me/messages/m1",
         200,
         R"({"id": 7, "payload": "x", "internalDate": "demain", "snippet": ["a"]})",
         {{"action", "lire_email"}, {"email_id", "m1"}},
         "De ",
         true},
        {"parts that are not objects",
         "/gmail/v1/users/me/messages/m1",
         200,
         R"({"id": "m1", "payload": {"mimeType": "multipart/mixed", "parts": [1, "x", {"mimeType": "text/plain",
             "body": {"data": 5}}], "headers": [3, {"name": "From"}]}})",
         {{"action", "lire_email"}, {"email_id", "m1"}},
         "De ",
         true},
        {"calendar items of odd types",
         "/calendar/v3/calendars/primary/events",
         200,
         R"({"items": [1, {"id": "e", "start": "demain", "summary": 4, "attendees": {}}]})",
         {{"action", "voir_agenda"}},
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The raw answer has to be queued before the run that is meant to receive it.
        fake.push_raw(c.prefix, c.status, c.body);
        auto r = run(c.params);
        EXPECT_EQ(r.ok, c.ok) << r.vocal;
        EXPECT_EQ(r.vocal.rfind(c.vocal_start, 0), 0u) << r.vocal;
    }
}

// No server is started, since a missing token or action must be reported from the inputs alone.
TEST(GmailConnector, EarlyChecksMakeNoRequest) {
    EXPECT_EQ(gmail_run(Json{{"action", "synthese"}}).vocal,
              "Token Gmail non disponible. Reconnectez votre compte Gmail dans Connexions.");
    EXPECT_EQ(gmail_run(Json{{"_token", "t"}}).vocal, "Parametre 'action' manquant.");
    EXPECT_EQ(gmail_describe().to_json()["actions"].size(), 7u);
    EXPECT_EQ(gmail_describe().to_json()["requires_token"], "gmail");
}

TEST(MailText, HeaderEncodingAndLineBreaks) {
    EXPECT_TRUE(has_line_break("a\rb"));
    EXPECT_FALSE(has_line_break("ab"));
    EXPECT_EQ(encode_header_word("plain"), "plain");
    // "é" is the two bytes C3 A9 in UTF-8, which base64 writes as "w6k=". Plain ASCII, as in the
    // line above, is left unencoded.
    EXPECT_EQ(encode_header_word("é"), "=?UTF-8?B?w6k=?=");
    // Only the display name is encoded, without its quotes; the address must stay readable to mail
    // servers.
    EXPECT_EQ(encode_address_list("\"Léa\" <l@x.fr>, b@x.fr"), "=?UTF-8?B?TMOpYQ==?= <l@x.fr>, b@x.fr");
}

}  // namespace
