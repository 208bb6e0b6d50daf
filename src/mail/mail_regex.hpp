#pragma once
// Case-insensitive PCRE2 patterns in UTF mode with Unicode word boundaries, compiled once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::mail {

class MailRegex {
public:
    explicit MailRegex(const char* pattern);
    ~MailRegex();
    MailRegex(const MailRegex&) = delete;
    MailRegex& operator=(const MailRegex&) = delete;
    // Somewhere in subject (invalid UTF-8 is sanitised first).
    bool search(std::string_view subject) const;
    // Every non-overlapping match, in order.
    std::vector<std::string> find_all(std::string_view subject) const;

private:
    void* code_ = nullptr;
};

}  // namespace orbelo::mail
