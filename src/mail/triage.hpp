#pragma once
// Header-only mail triage: seven categories and a 0..100 score, no network, no LLM.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::mail {

enum class Category { URGENT, ACTION, PERSO, PRO, NOTIF, PUB, NEWSLETTER };
const char* category_name(Category c);

struct Thresholds {
    int urgent = 80;
    int action = 65;
    int perso = 50;
    int pro = 40;
    int notif = 20;
    int pub = 10;
};
inline constexpr Thresholds DEFAULT_THRESHOLDS{};

// Overrides of some floors; the others keep their default.
struct ThresholdOverrides {
    std::optional<int> urgent, action, perso, pro, notif, pub;
};

struct TriageResult {
    Category category = Category::PRO;
    int score = 0;
    bool skip_body = false;
    std::vector<std::string> signals_hit;
};

bool is_critical(Category c);  // URGENT, ACTION
bool is_normal(Category c);    // PERSO, PRO
bool is_noise(Category c);     // PUB, NEWSLETTER, NOTIF

// The lower-cased address inside the first "<...>" of a From value, else the whole value.
std::string sender_address(std::string_view from);

// Header names may be in any case.
TriageResult triage_from_headers(const std::map<std::string, std::string>& email_headers,
                                 const std::set<std::string>& known_senders, const std::set<std::string>& vip_senders,
                                 const std::map<std::string, int>& reply_history,
                                 const ThresholdOverrides& thresholds = {});

}  // namespace orbelo::mail
