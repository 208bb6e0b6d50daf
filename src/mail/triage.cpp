#include "mail/triage.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "mail/mail_regex.hpp"

namespace orbelo::mail {

namespace {

const MailRegex& urgency_pattern() {
    static const MailRegex re(
        R"(\b(urgent|asap|deadline|bloqu[eé]|action\s+requise|action\s+required|avant\s+(ce\s+soir|demain|lundi|mardi|mercredi|jeudi|vendredi|samedi|dimanche)|expires?|please\s+respond|response\s+required|valid[ez]?|confirm[ez]?)\b)");
    return re;
}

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
    return "PRO";
}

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

TriageResult triage_from_headers(const std::map<std::string, std::string>& email_headers,
                                 const std::set<std::string>& known_senders, const std::set<std::string>& vip_senders,
                                 const std::map<std::string, int>& reply_history, const ThresholdOverrides& overrides) {
    Thresholds t = DEFAULT_THRESHOLDS;
    if (overrides.urgent) t.urgent = *overrides.urgent;
    if (overrides.action) t.action = *overrides.action;
    if (overrides.perso) t.perso = *overrides.perso;
    if (overrides.pro) t.pro = *overrides.pro;
    if (overrides.notif) t.notif = *overrides.notif;
    if (overrides.pub) t.pub = *overrides.pub;

    std::map<std::string, std::string> h;
    for (const auto& [name, value] : email_headers) h[ascii_lower(name)] = value;
    auto get = [&](const char* name) -> std::string {
        auto it = h.find(name);
        return it == h.end() ? std::string() : it->second;
    };
    const std::string from = get("from");
    const std::string sender = trim(utf8_lower(from));
    const std::string address = sender_address(from);
    const std::string subject = trim(get("subject"));
    const std::string precedence = trim(ascii_lower(get("precedence")));
    const std::string mailer = ascii_lower(get("x-mailer"));

    TriageResult r;
    auto shortcut = [&](Category c, int score) {
        r.category = c;
        r.score = score;
        r.skip_body = true;
        return r;
    };
    for (const char* name : {"list-id", "x-campaign-id", "x-mailchimp-id", "list-unsubscribe"}) {
        if (h.count(name)) {
            r.signals_hit.push_back("list_header");
            return shortcut(Category::NEWSLETTER, 5);
        }
    }
    if (precedence == "bulk" || precedence == "junk" || precedence == "list") {
        r.signals_hit.push_back("precedence_bulk");
        return shortcut(Category::NOTIF, 15);
    }
    for (const char* box : {"noreply@", "no-reply@", "donotreply@", "mailer-daemon@"}) {
        if (sender.find(box) != std::string::npos) {
            r.signals_hit.push_back("noreply_sender");
            if (promotion_pattern().search(subject)) {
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
        if (mailer.find(esp) != std::string::npos) {
            r.signals_hit.push_back("esp_xmailer");
            return shortcut(Category::PUB, 10);
        }
    }

    int score = 50;
    if (vip_senders.count(address)) {
        score += 35;
        r.signals_hit.push_back("vip_sender");
    }
    auto hist = reply_history.find(address);
    int n = hist == reply_history.end() ? 0 : hist->second;
    if (n > 5 || (n >= 1 && n <= 5)) {
        score += n > 5 ? 20 : 12;
        r.signals_hit.push_back("reply_history_" + std::to_string(n));
    }
    const bool known = known_senders.count(address) > 0;
    if (known) {
        score += 10;
        r.signals_hit.push_back("known_sender");
    }
    auto recipients = split_recipients(get("to") + "," + get("cc"));
    if (recipients.size() == 1) {
        score += 8;
        r.signals_hit.push_back("sent_to_one");
    } else if (recipients.size() == 2 || recipients.size() == 3) {
        score += 4;
        r.signals_hit.push_back("sent_to_few");
    }
    const std::string lowered = utf8_lower(subject);
    for (const char* prefix : {"re:", "fwd:", "fw:", "tr:", "aw:"}) {
        if (lowered.rfind(prefix, 0) == 0) {
            score += 6;
            r.signals_hit.push_back("active_thread");
            break;
        }
    }
    if (urgency_pattern().search(subject)) {
        score += 20;
        r.signals_hit.push_back("urgency_subject");
    }
    if (promotion_pattern().search(subject)) {
        score -= 20;
        r.signals_hit.push_back("promo_subject");
    }
    if (subject.empty()) {
        score -= 5;
        r.signals_hit.push_back("no_subject");
    }
    score = std::clamp(score, 0, 100);
    r.score = score;
    if (score >= t.urgent)
        r.category = Category::URGENT;
    else if (score >= t.action)
        r.category = Category::ACTION;
    else if (score >= t.perso && known)
        r.category = Category::PERSO;
    else if (score >= t.pro)
        r.category = Category::PRO;
    else if (score >= t.notif)
        r.category = Category::NOTIF;
    else if (score >= t.pub)
        r.category = Category::PUB;
    else
        r.category = Category::NEWSLETTER;
    r.skip_body = is_noise(r.category);
    return r;
}

}  // namespace orbelo::mail
