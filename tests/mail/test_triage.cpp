/*
 * Checks how mail headers alone are turned into a category, a score and the list of signals that
 * explain it. A table covers one rule or combination per row, then a second test covers known
 * senders, changed thresholds and VIP senders. Each call passes everything the decision needs, so
 * the cases do not depend on order.
 */
#include <gtest/gtest.h>

#include "mail/triage.hpp"

using namespace orbelo::mail;

namespace {

struct TriageCase {
    const char* label;
    std::map<std::string, std::string> headers;
    std::map<std::string, int> history;
    Category category;
    int score;
    // Compared as a whole, order included, so a rule that fires unexpectedly or in another
    // position fails the row.
    std::vector<std::string> signals;
};

TEST(Triage, CategoriesScoresAndSignals) {
    // Scores start at 50. An urgency word adds 20 (70), an empty subject takes 5 (45) and a
    // promotional one takes 20 (30). List headers settle the matter alone: nine past replies leave
    // the newsletter at 5. "bloqué" must match at the end of the subject, while the é in
    // "validées" must not end a word.
    const std::vector<TriageCase> cases = {
        {"list header wins over a known sender",
         {{"From", "Ami <ami@x.fr>"}, {"List-Unsubscribe", "<mailto:u@x.fr>"}},
         {{"ami@x.fr", 9}},
         Category::NEWSLETTER,
         5,
         {"list_header"}},
        {"list-id in any case", {{"LIST-ID", "l.x.fr"}}, {}, Category::NEWSLETTER, 5, {"list_header"}},
        {"precedence bulk",
         {{"From", "a@b.fr"}, {"Precedence", " Bulk "}},
         {},
         Category::NOTIF,
         15,
         {"precedence_bulk"}},
        {"noreply sender",
         {{"From", "Service <No-Reply@shop.fr>"}, {"Subject", "Votre commande"}},
         {},
         Category::NOTIF,
         20,
         {"noreply_sender"}},
        {"noreply sender with a promotion",
         {{"From", "noreply@shop.fr"}, {"Subject", "-30 % de réduction"}},
         {},
         Category::PUB,
         10,
         {"noreply_sender", "promo_subject"}},
        {"marketing mailer", {{"From", "a@b.fr"}, {"X-Mailer", "SendGrid v3"}}, {}, Category::PUB, 10, {"esp_xmailer"}},
        {"known sender, alone, plain subject",
         {{"From", "Marie Dupont <Marie.Dupont@Exemple.fr>"}, {"To", "moi@x.fr"}, {"Subject", "Photos"}},
         {{"marie.dupont@exemple.fr", 3}},
         Category::URGENT,
         80,
         {"reply_history_3", "known_sender", "sent_to_one"}},
        {"bare address in capitals, frequent correspondent",
         {{"From", "MARIE@EXEMPLE.FR"}, {"To", "moi@x.fr"}, {"Subject", "Photos"}},
         {{"marie@exemple.fr", 6}},
         Category::URGENT,
         88,
         {"reply_history_6", "known_sender", "sent_to_one"}},
        {"unknown sender, two recipients, reply in capitals",
         {{"From", "x@y.fr"}, {"To", "a@x.fr"}, {"Cc", "b@x.fr"}, {"Subject", "RE: point"}},
         {},
         Category::PRO,
         60,
         {"sent_to_few", "active_thread"}},
        {"accented urgency word ends the subject",
         {{"From", "x@y.fr"}, {"Subject", "Dossier bloqué"}},
         {},
         Category::ACTION,
         70,
         {"urgency_subject"}},
        {"accented word is not a word boundary",
         {{"From", "x@y.fr"}, {"Subject", "validées"}},
         {},
         Category::PRO,
         50,
         {}},
        {"empty subject and promotion", {{"From", "x@y.fr"}, {"Subject", ""}}, {}, Category::PRO, 45, {"no_subject"}},
        {"promotion subject drops to notif",
         {{"From", "x@y.fr"}, {"Subject", "Soldes d'hiver"}},
         {},
         Category::NOTIF,
         30,
         {"promo_subject"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Everyone in the history is also passed as known, so the rows with a history earn both
        // signals, provided no list header decides first.
        std::set<std::string> known;
        for (const auto& [a, n] : c.history) known.insert(a);
        auto r = triage_from_headers(c.headers, known, {}, c.history);
        // The std::string makes this a comparison by content and prints readable names on failure.
        EXPECT_EQ(category_name(r.category), std::string(category_name(c.category)));
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.signals_hit, c.signals);
        // Bodies are skipped exactly for the categories is_noise accepts.
        EXPECT_EQ(r.skip_body, is_noise(c.category));
    }
}

TEST(Triage, PersoNeedsAKnownSenderAndOverridesApply) {
    // Four recipients earn neither sent_to_one nor sent_to_few, which leaves the sender as the
    // only thing that varies.
    std::map<std::string, std::string> h{
        {"From", "p@x.fr"}, {"To", "a@x.fr, b@x.fr, c@x.fr, d@x.fr"}, {"Subject", "Salut"}};
    // Known but not in the history: 50 + 10 = 60, PERSO.
    auto known = triage_from_headers(h, {"p@x.fr"}, {}, {});
    EXPECT_EQ(known.category, Category::PERSO);
    EXPECT_EQ(known.score, 60);
    EXPECT_EQ(triage_from_headers(h, {}, {}, {}).category, Category::PRO);
    ThresholdOverrides o;
    // The score of 60 equals the lowered threshold and counts as urgent, so the limit is
    // inclusive.
    o.urgent = 60;
    EXPECT_EQ(triage_from_headers(h, {"p@x.fr"}, {}, {}, o).category, Category::URGENT);
    // The sender is passed as VIP but not as known, and that signal alone reaches 85.
    auto vip = triage_from_headers(h, {}, {"p@x.fr"}, {});
    EXPECT_EQ(vip.score, 85);
    EXPECT_EQ(vip.signals_hit, std::vector<std::string>{"vip_sender"});
}

}  // namespace
