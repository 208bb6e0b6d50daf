#define PCRE2_CODE_UNIT_WIDTH 8
#include "mail/mail_regex.hpp"

#include <pcre2.h>

#include <stdexcept>

#include "base/text.hpp"

namespace orbelo::mail {

MailRegex::MailRegex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (!code_) throw std::logic_error("bad mail pattern");
}

MailRegex::~MailRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool MailRegex::search(std::string_view subject) const {
    // In UTF mode PCRE2 answers invalid UTF-8 with an error, which would read as no match below.
    std::string text = is_valid_utf8(subject) ? std::string(subject) : sanitize_utf8(subject);
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

std::vector<std::string> MailRegex::find_all(std::string_view subject) const {
    std::string text = is_valid_utf8(subject) ? std::string(subject) : sanitize_utf8(subject);
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    std::vector<std::string> out;
    PCRE2_SIZE offset = 0;
    while (offset <= text.size()) {
        // The whole text is passed with an offset, not a substring, so word boundaries and
        // lookbehinds still see what precedes it.
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, md, nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out.emplace_back(text.substr(ov[0], ov[1] - ov[0]));
        offset = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(md);
    return out;
}

}  // namespace orbelo::mail
