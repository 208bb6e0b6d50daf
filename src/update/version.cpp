/*
 * Turns release version texts into comparable values and tells pre-releases from final ones. Both
 * tests first pass the text through strip_build_suffix, so "v1.4.0-mac" counts as 1.4.0.
 * compare_versions then reads three numbers and an optional alpha, beta or rc tag, falling back to
 * a looser reading when the text does not fit that form. is_prerelease makes no use of that parsed
 * value and searches the text itself.
 */
#include "update/version.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace orbelo::update {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Parsed {
    std::array<long long, 3> release{0, 0, 0};
    // Pairs compare by tag first, then by number, so alpha 9 (0, 9) sorts before beta 1 (1, 1).
    // Empty means no pre-release tag was read.
    std::optional<std::pair<int, long long>> pre;  // (tag order, number)
};

// Digits at pos; false when none or too many to be a version number.
bool read_number(const std::string& s, std::size_t& pos, long long& out) {
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // Fifteen digits fit a long long, so std::stoll below cannot go out of range. On failure pos
    // may already have moved, so callers give up on this reading.
    if (pos == start || pos - start > 15) return false;
    out = std::stoll(s.substr(start, pos - start));
    return true;
}

std::optional<Parsed> parse_strict(const std::string& text) {
    std::string s = lower(text);
    Parsed p;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        if (!read_number(s, pos, p.release[i])) return std::nullopt;
    }
    if (pos == s.size()) return p;
    if (s[pos] == '-' || s[pos] == '.') ++pos;
    // The long names come first: "a" would also match the start of "alpha" and leave "lpha" where
    // the number is expected.
    static const std::array<std::pair<const char*, int>, 5> tags = {
        {{"alpha", 0}, {"beta", 1}, {"rc", 2}, {"a", 0}, {"b", 1}}};
    int order = -1;
    for (const auto& [tag, o] : tags) {
        std::string t = tag;
        if (s.compare(pos, t.size(), t) == 0) {
            order = o;
            pos += t.size();
            break;
        }
    }
    if (order < 0) return std::nullopt;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '.')) ++pos;
    long long n = 0;
    // The tag needs a number and nothing may follow it: "1.4.0-rc.2" gives (2, 2), while
    // "1.4.0-rc.2x" is refused.
    if (!read_number(s, pos, n) || pos != s.size()) return std::nullopt;
    p.pre = std::pair<int, long long>{order, n};
    return p;
}

std::optional<Parsed> parse(std::string_view version) {
    std::string s = strip_build_suffix(version);
    if (auto p = parse_strict(s)) return p;
    Parsed p;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        pieces.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    int n = 0;
    // Pieces after the third are ignored. Numbers not given stay zero, so "1.4" reads as 1.4.0 and
    // an empty text as 0.0.0.
    for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
        const std::string& piece = pieces[i];
        if (piece.empty()) continue;
        bool ascii_digits = true, other_digit = false;
        for (unsigned char c : piece) {
            if (c >= '0' && c <= '9') continue;
            ascii_digits = false;
            if (c >= 0x80) other_digit = true;  // a non-ASCII digit cannot be read
        }
        if (other_digit) return std::nullopt;
        if (!ascii_digits) continue;
        if (piece.size() > 15) return std::nullopt;
        p.release[n++] = std::stoll(piece);
    }
    return p;
}

}  // namespace

std::string strip_build_suffix(std::string_view version) {
    std::string s(version);
    std::size_t lead = 0;
    while (lead < s.size() && s[lead] == 'v') ++lead;
    s.erase(0, lead);
    if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
    static const char* suffixes[] = {"-macos", "-mac",   "-osx", "-windows", "-win",
                                     "-full",  "-setup", "-x64", "-x86",     "-arm64"};
    // Suffixes can be stacked, so passes repeat until none matches: "1.4.0-mac-arm64" loses
    // "-arm64", then "-mac". The lower-case copy is rebuilt in each pass because s has become
    // shorter.
    bool changed = true;
    while (changed) {
        changed = false;
        std::string l = lower(s);
        for (const char* suffix : suffixes)
            if (l.ends_with(suffix)) {
                s.resize(s.size() - std::string(suffix).size());
                changed = true;
                break;
            }
    }
    return s;
}

int compare_versions(std::string_view a, std::string_view b) {
    auto pa = parse(a), pb = parse(b);
    // Zero here means "cannot tell", so a caller must not take it as proof that both texts name
    // the same release.
    if (!pa || !pb) return 0;
    for (int i = 0; i < 3; ++i)
        if (pa->release[i] != pb->release[i]) return pa->release[i] < pb->release[i] ? -1 : 1;
    if (!pa->pre && !pb->pre) return 0;
    // With equal numbers the untagged release wins: 1.4.0 is higher than 1.4.0-rc.2.
    if (!pa->pre) return 1;
    if (!pb->pre) return -1;
    if (*pa->pre == *pb->pre) return 0;
    return *pa->pre < *pb->pre ? -1 : 1;
}

bool is_prerelease(std::string_view version) {
    std::string s = strip_build_suffix(version);
    if (s.find("-beta") != std::string::npos || s.find("-alpha") != std::string::npos ||
        s.find("-rc") != std::string::npos)
        return true;
    // Three dot-separated numbers directly followed by a, b or rc and a number.
    std::string l = lower(s);
    for (std::size_t start = 0; start < l.size(); ++start) {
        if (!std::isdigit(static_cast<unsigned char>(l[start])) ||
            (start > 0 && std::isdigit(static_cast<unsigned char>(l[start - 1]))))
            continue;
        std::size_t pos = start;
        long long n;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            if (i > 0) {
                if (pos >= l.size() || l[pos] != '.')
                    ok = false;
                else
                    ++pos;
            }
            if (ok) ok = read_number(l, pos, n);
        }
        if (!ok) continue;
        // A digit must follow the tag, so "1.4.0b3" counts and "1.4.0build" does not.
        for (const char* tag : {"rc", "a", "b"}) {
            std::string t = tag;
            if (l.compare(pos, t.size(), t) == 0 && pos + t.size() < l.size() &&
                std::isdigit(static_cast<unsigned char>(l[pos + t.size()])))
                return true;
        }
    }
    return false;
}

}  // namespace orbelo::update
