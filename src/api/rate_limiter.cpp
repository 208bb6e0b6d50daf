/*
 * Turns limits written as text into a count and a window, and enforces them with a sliding window
 * of accepted hits per scope and address. The hit lists are shared between threads under one
 * mutex.
 */
#include "api/rate_limiter.hpp"

#include <cctype>

namespace orbelo::api {

std::optional<RateLimit> parse_rate_limit(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    long count = 0;
    std::size_t digits = 0;
    // Nine digits at most, so the count fits the int it is cast to below.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9) {
        count = count * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || count <= 0) return std::nullopt;
    std::string rest(text.substr(i));
    std::string unit;
    // Only letters are kept, so spaces and '/' vanish: "5 per minutes" becomes "perminutes", then
    // "minutes" and "minute"; "5/minute" ends up the same.
    for (char c : rest)
        if (std::isalpha(static_cast<unsigned char>(c)))
            unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit.rfind("per", 0) == 0) unit = unit.substr(3);
    if (!unit.empty() && unit.back() == 's') unit.pop_back();
    RateLimit limit;
    limit.count = static_cast<int>(count);
    limit.text = std::string(text);
    if (unit == "second")
        limit.window = std::chrono::seconds(1);
    else if (unit == "minute")
        limit.window = std::chrono::seconds(60);
    else if (unit == "hour")
        limit.window = std::chrono::seconds(3600);
    else if (unit == "day")
        limit.window = std::chrono::seconds(86400);
    else
        return std::nullopt;
    return limit;
}

std::string rate_limit_words(const RateLimit& limit) {
    const char* unit = nullptr;
    switch (limit.window.count()) {
        case 1: unit = "seconde"; break;
        case 60: unit = "minute"; break;
        case 3600: unit = "heure"; break;
        case 86400: unit = "jour"; break;
        default: break;
    }
    // A window that is none of the four units falls back to the text as written.
    if (!unit) return limit.text;
    return std::to_string(limit.count) + " par " + unit;
}

RateLimiter::RateLimiter(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RateLimiter::hit(const std::string& scope, const std::string& address, const RateLimit& limit) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    // The line break separates the two halves of the key, so ("a", "bc") and ("ab", "c") do not
    // share a list.
    auto& hits = hits_[scope + '\n' + address];
    while (!hits.empty() && now - hits.front() >= limit.window) hits.pop_front();
    // Refused hits are not recorded, so retrying does not prolong the wait. At 2 per minute, with
    // hits at 0 s and 30 s, a try at 59 s is refused; at 60 s the first hit expires and the try is
    // accepted.
    if (static_cast<int>(hits.size()) >= limit.count) return false;
    hits.push_back(now);
    return true;
}

void RateLimiter::reset() {
    std::lock_guard lock(mutex_);
    hits_.clear();
}

}  // namespace orbelo::api
