#pragma once
// Per-client-address request limits ("5 per minute"), kept in memory. There is no default
// limit: a route attaches its own.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orbelo::api {

struct RateLimit {
    int count = 0;
    std::chrono::seconds window{60};
    std::string text;  // as written: "5 per minute"
};

// "N per second|minute|hour|day" (also "N/minute"); nothing when malformed.
std::optional<RateLimit> parse_rate_limit(std::string_view text);
// The limit in French words for the user: "60 par minute".
std::string rate_limit_words(const RateLimit& limit);

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RateLimiter(Clock clock = {});

    // Counts one hit for (scope, address); false when it is over the limit (not counted).
    bool hit(const std::string& scope, const std::string& address, const RateLimit& limit);
    void reset();

private:
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> hits_;
};

}  // namespace orbelo::api
