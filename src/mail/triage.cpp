/*
 * Sorts a message into a category from its headers alone, with a score from 0 to 100 and the list
 * of signals that led there. Header names and the values to compare are first put in lower case.
 * Bulk mail then leaves early with a fixed category and score. Other mail starts at 50, gains or
 * loses points for sender, past exchanges, recipients and subject, and is matched against
 * descending thresholds. The result also says whether reading the body can be skipped.
 */
#include "mail/triage.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.hpp"
#include "mail/mail_regex.hpp"

namespace orbelo::mail {

namespace {

// Compiled once, on the first call. The word boundaries demand whole words: "deadline" counts,
// "deadlines" does not.
const MailRegex& urgency_pattern() {
    static const MailRegex re(
        R"(\b(urgent|asap|deadline|bloqu[eé]|action\s+requise|action\s+required|avant\s+(ce\s+soir|demain|lundi|mardi|mercredi|jeudi|vendredi|samedi|dimanche)|expires?|please\s+respond|response\s+required|valid[ez]?|confirm[ez]?)\b)");
    return re;
}

// A percentage counts only with a discount word after it: "20% off" matches, "20%" alone does not.
const MailRegex& promotion_pattern() {
    static const MailRegex re(
        R"((\[newsletter\]|\bunsubscribe\b|\bse\s+d[eé]sabonner\b|\d{1,3}\s*%\s*(off|de\s*r[eé]duction|rabais)|\b(promo|deal|soldes?|offre|black\s*friday|cyber\s*monday)\b))");
    return re;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_recipients(const std::string& joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= joined.size()) {
        auto comma = joined.find(',', start);
        if (comma == std::string::npos) comma = joined.size();
        auto item = trim(std::string_view(joined).substr(start, comma - start));
        if (!item.empty()) out.push_back(item);
        start = comma + 1;
    }
    return out;
}

}  // namespace

const char* category_name(Category c) {
    switch (c) {
        case Category::URGENT: return "URGENT";
        case Category::ACTION: return "ACTION";
        case Category::PERSO: return "PERSO";
        case Category::PRO: return "PRO";
        case Category::NOTIF: return "NOTIF";
        case Category::PUB: return "PUB";
        case Category::NEWSLETTER: return "NEWSLETTER";
    }
    // Reached only for a value outside the enumeration, as each listed category returns above.
    return "PRO";
}

// These three groups cover the seven categories without overlap; a new category has to be added to
// one of them.
bool is_critical(Category c) { return c == Category::URGENT || c == Category::ACTION; }
bool is_normal(Category c) { return c == Category::PERSO || c == Category::PRO; }
bool is_noise(Category c) { return c == Category::PUB || c == Category::NEWSLETTER || c == Category::NOTIF; }

std::string sender_address(std::string_view from) {
    auto open = from.find('<');
    if (open != std::string_view::npos) {
        auto close = from.find('>', open + 1);
        if (close != std::string_view::npos) return trim(utf8_lower(from.substr(open + 1, close - open - 1)));
    }
    return trim(utf8_lower(from));
}

namespace {

// Each override is applied on its own, and nothing checks that the resulting thresholds still
// descend.
Thresholds triage_thresholds(const ThresholdOverrides& overrides) {
    Thresholds t = DEFAULT_THRESHOLDS;
    if (overrides.urgent) t.urgent = *overrides.urgent;
    if (overrides.action) t.action = *overrides.action;
    if (overrides.perso) t.perso = *overrides.perso;
    if (overrides.pro) t.pro = *overrides.pro;
    if (overrides.notif) t.notif = *overrides.notif;
    if (overrides.pub) t.pub = *overrides.pub;
    return t;
}

// The headers triage reads, by lower-case name.
struct TriageHeaders {
    std::map<std::string, std::string> h;
    // sender is the whole From value in lower case, display name included, while address is only
    // the part used for lookups.
    std::string from, sender, address, subject, precedence, mailer;

    // A missing header and an empty one look the same here; test h itself when presence matters.
    std::string get(const char* name) const {
        auto it = h.find(name);
        return it == h.end() ? std::string() : it->second;
    }
};

TriageHeaders triage_read_headers(const std::map<std::string, std::string>& email_headers) {
    TriageHeaders hd;
    // Names that differ only in ASCII case fall on one key, and the last in map order wins.
    for (const auto& [name, value] : email_headers) hd.h[ascii_lower(name)] = value;
    hd.from = hd.get("from");
    hd.sender = trim(utf8_lower(hd.from));
    hd.address = sender_address(hd.from);
    hd.subject = trim(hd.get("subject"));
    hd.precedence = trim(ascii_lower(hd.get("precedence")));
    hd.mailer = ascii_lower(hd.get("x-mailer"));
    return hd;
}

// Mass mail told by its headers alone: a list, bulk precedence, a no-reply box, a mailing service.
std::optional<TriageResult> triage_bulk_shortcut(const TriageHeaders& hd) {
    TriageResult r;
    // Returns a copy of r, so signals have to be pushed before it is called.
    auto shortcut = [&](Category c, int score) {
        r.category = c;
        r.score = score;
        r.skip_body = true;
        return r;
    };
    for (const char* name : {"list-id", "x-campaign-id", "x-mailchimp-id", "list-unsubscribe"}) {
        // Presence alone decides, even with an empty value. This test comes first, so a list
        // message with bulk precedence is a NEWSLETTER, not a NOTIF.
        if (hd.h.count(name)) {
            r.signals_hit.push_back("list_header");
            return shortcut(Category::NEWSLETTER, 5);
        }
    }
    if (hd.precedence == "bulk" || hd.precedence == "junk" || hd.precedence == "list") {
        r.signals_hit.push_back("precedence_bulk");
        return shortcut(Category::NOTIF, 15);
    }
    for (const char* box : {"noreply@", "no-reply@", "donotreply@", "mailer-daemon@"}) {
        if (hd.sender.find(box) != std::string::npos) {
            r.signals_hit.push_back("noreply_sender");
            if (promotion_pattern().search(hd.subject)) {
                r.signals_hit.push_back("promo_subject");
                return shortcut(Category::PUB, 10);
            }
            return shortcut(Category::NOTIF, 20);
        }
    }
    static constexpr std::array<const char*, 11> ESPS = {"brevo",     "hubspot",    "klaviyo",        "marketo",
                                                         "mandrill",  "postmark",   "sailthru",       "sendgrid",
                                                         "mailchimp", "sendinblue", "constantcontact"};
    for (const char* esp : ESPS) {
        if (hd.mailer.find(esp) != std::string::npos) {
            r.signals_hit.push_back("esp_xmailer");
            return shortcut(Category::PUB, 10);
        }
    }
    return std::nullopt;
}

// The points of the subject: an ongoing thread, urgency, promotion, none at all.
int triage_subject_points(const std::string& subject, TriageResult& r) {
    int points = 0;
    const std::string lowered = utf8_lower(subject);
    for (const char* prefix : {"re:", "fwd:", "fw:", "tr:", "aw:"}) {
        // rfind from position 0 matches only at the very start. The break keeps the bonus at 6
        // points however the subject begins.
        if (lowered.rfind(prefix, 0) == 0) {
            points += 6;
            r.signals_hit.push_back("active_thread");
            break;
        }
    }
    if (urgency_pattern().search(subject)) {
        points += 20;
        r.signals_hit.push_back("urgency_subject");
    }
    if (promotion_pattern().search(subject)) {
        points -= 20;
        r.signals_hit.push_back("promo_subject");
    }
    if (subject.empty()) {
        points -= 5;
        r.signals_hit.push_back("no_subject");
    }
    return points;
}

// Tested from the highest threshold down, so the first one reached wins. An unknown sender cannot
// be PERSO: a score in that range goes on to the lower tests, normally PRO.
Category triage_category(int score, const Thresholds& t, bool known) {
    if (score >= t.urgent) return Category::URGENT;
    if (score >= t.action) return Category::ACTION;
    if (score >= t.perso && known) return Category::PERSO;
    if (score >= t.pro) return Category::PRO;
    if (score >= t.notif) return Category::NOTIF;
    if (score >= t.pub) return Category::PUB;
    return Category::NEWSLETTER;
}

}  // namespace

TriageResult triage_from_headers(const std::map<std::string, std::string>& email_headers,
                                 const std::set<std::string>& known_senders, const std::set<std::string>& vip_senders,
                                 const std::map<std::string, int>& reply_history, const ThresholdOverrides& overrides) {
    const Thresholds t = triage_thresholds(overrides);
    const TriageHeaders hd = triage_read_headers(email_headers);
    // Runs before the sender lists are consulted, so a mailing list message from a VIP is still a
    // NEWSLETTER.
    if (auto bulk = triage_bulk_shortcut(hd)) return std::move(*bulk);

    TriageResult r;
    // An unknown sender writing to one person with the subject "Re: lunch" scores 50 + 8 + 6 = 64.
    int score = 50;
    if (vip_senders.count(hd.address)) {
        score += 35;
        r.signals_hit.push_back("vip_sender");
    }
    auto hist = reply_history.find(hd.address);
    int n = hist == reply_history.end() ? 0 : hist->second;
    // One to five past messages add 12 points, more than five add 20, and none adds neither points
    // nor a signal.
    if (n > 5 || (n >= 1 && n <= 5)) {
        score += n > 5 ? 20 : 12;
        r.signals_hit.push_back("reply_history_" + std::to_string(n));
    }
    const bool known = known_senders.count(hd.address) > 0;
    if (known) {
        score += 10;
        r.signals_hit.push_back("known_sender");
    }
    // The comma keeps the last To address apart from the first Cc one; if either header is
    // missing, the blank item is dropped. No recipient at all, or more than three, changes
    // nothing.
    auto recipients = split_recipients(hd.get("to") + "," + hd.get("cc"));
    if (recipients.size() == 1) {
        score += 8;
        r.signals_hit.push_back("sent_to_one");
    } else if (recipients.size() == 2 || recipients.size() == 3) {
        score += 4;
        r.signals_hit.push_back("sent_to_few");
    }
    score += triage_subject_points(hd.subject, r);
    // The bonuses can add up to 149, for instance a known VIP with a long history and an urgent
    // reply, so the cap is needed.
    score = std::clamp(score, 0, 100);
    r.score = score;
    r.category = triage_category(score, t, known);
    r.skip_body = is_noise(r.category);
    return r;
}

}  // namespace orbelo::mail
