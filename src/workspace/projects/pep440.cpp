/*
 * Reads package versions into comparable parts and tests them against specifier sets. Parsing
 * walks a lower-cased text once, left to right, through epoch, release, pre, post, dev and local
 * parts, and refuses the text if anything is left over. compare orders two parsed versions part by
 * part in the same sequence. version_in_specifiers splits a set at its commas and has
 * one_specifier judge each piece with compare or prefix_match; an empty optional means "cannot be
 * read", which is distinct from false.
 */
#include "workspace/projects/pep440.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.hpp"

namespace orbelo::workspace {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A cursor over the lower-cased text of a version.
struct Cursor {
    std::string s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Past the end this gives NUL, which matches no digit, letter or separator, so callers can
    // look ahead without a bounds test.
    char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
    bool digit() const { return std::isdigit(static_cast<unsigned char>(peek())) != 0; }
    std::optional<long long> number() {
        if (!digit()) return std::nullopt;
        long long v = 0;
        while (digit()) {
            const int d = peek() - '0';
            // Tested before multiplying, so the value never overflows. A number too large gives
            // nothing and leaves the cursor inside the digits; the callers either fail or put the
            // cursor back, and the unread digits then make the whole parse fail.
            if (v > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
            v = v * 10 + d;
            ++i;
        }
        return v;
    }
    bool literal(std::string_view word) {
        if (s.compare(i, word.size(), word) != 0) return false;
        i += word.size();
        return true;
    }
    bool separator() {
        if (peek() == '-' || peek() == '_' || peek() == '.') {
            ++i;
            return true;
        }
        return false;
    }
};

// The first word of `words` at the cursor (longest listed first), or nothing.
std::optional<std::string_view> word_at(Cursor& c, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (c.literal(w)) return w;
    return std::nullopt;
}

int cmp(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Drops trailing zeros so that 1.0.0 and 1 compare equal; one number is kept, so 0.0 becomes 0.
std::vector<long long> stripped(std::vector<long long> r) {
    while (r.size() > 1 && r.back() == 0) r.pop_back();
    return r;
}

}  // namespace

std::optional<Pep440Version> Pep440Version::parse(std::string_view text) {
    Cursor c{lower(trim(text))};
    Pep440Version v;
    if (c.peek() == 'v') ++c.i;
    auto first = c.number();
    if (!first) return std::nullopt;
    // A "!" shows that the number just read was the epoch: "1!2.0" has epoch 1 and release 2.0.
    if (c.peek() == '!') {
        ++c.i;
        v.epoch = *first;
        first = c.number();
        if (!first) return std::nullopt;
    }
    v.release.push_back(*first);
    // The dot is taken only with a digit behind it, so that in "1.0.dev3" the second dot is left
    // for the development block.
    while (c.peek() == '.' && std::isdigit(static_cast<unsigned char>(c.peek(1)))) {
        ++c.i;
        auto n = c.number();
        if (!n) return std::nullopt;
        v.release.push_back(*n);
    }
    // Pre-release: [-_.]? (a|b|c|rc|alpha|beta|pre|preview) [-_.]? N?
    {
        // Remembered because the separator may belong to a later part: in "1.0.post1" no
        // pre-release word follows the dot, so the cursor goes back in front of it.
        const std::size_t mark = c.i;
        c.separator();
        if (auto w = word_at(c, {"preview", "alpha", "beta", "pre", "rc", "a", "b", "c"})) {
            // All spellings fold to three letters: c, rc, pre and preview become 'c', so "1.0rc1"
            // equals "1.0-preview-1".
            char kind = (*w == "alpha" || *w == "a") ? 'a' : (*w == "beta" || *w == "b") ? 'b' : 'c';
            const std::size_t before = c.i;
            c.separator();
            auto n = c.number();
            // A missing number counts as 0, and a separator read in search of it is given back:
            // "1.0a.dev1" is alpha 0, and its dot then introduces dev 1.
            if (!n) c.i = before;
            v.pre = std::make_pair(kind, n.value_or(0));
        } else {
            c.i = mark;
        }
    }
    // Post-release: -N, or [-_.]? (post|rev|r) [-_.]? N?
    {
        const std::size_t mark = c.i;
        // The short form "1.0-1" means post-release 1. It takes only a dash with a digit right
        // behind it, and here the number is required.
        if (c.peek() == '-' && std::isdigit(static_cast<unsigned char>(c.peek(1)))) {
            ++c.i;
            v.post = c.number();
            if (!v.post) return std::nullopt;
        } else {
            c.separator();
            if (word_at(c, {"post", "rev", "r"})) {
                const std::size_t before = c.i;
                c.separator();
                auto n = c.number();
                if (!n) c.i = before;
                v.post = n.value_or(0);
            } else {
                c.i = mark;
            }
        }
    }
    // Development release: [-_.]? dev [-_.]? N?
    {
        const std::size_t mark = c.i;
        c.separator();
        if (c.literal("dev")) {
            const std::size_t before = c.i;
            c.separator();
            auto n = c.number();
            if (!n) c.i = before;
            v.dev = n.value_or(0);
        } else {
            c.i = mark;
        }
    }
    if (c.peek() == '+') {
        ++c.i;
        std::string segment;
        // Closes one local segment. All-digit text is stored as a number, so "01" equals "1"; an
        // empty segment, as in "1.0+" or "1.0+a..b", makes the version invalid.
        auto flush = [&]() -> bool {
            if (segment.empty()) return false;
            if (std::all_of(segment.begin(), segment.end(),
                            [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
                Cursor n{segment};
                auto value = n.number();
                if (!value) return false;
                v.local.emplace_back(*value);
            } else {
                v.local.emplace_back(segment);
            }
            segment.clear();
            return true;
        };
        while (!c.done()) {
            const char ch = c.peek();
            if (ch == '-' || ch == '_' || ch == '.') {
                if (!flush()) return std::nullopt;
            } else if (std::isalnum(static_cast<unsigned char>(ch))) {
                segment += ch;
            } else {
                return std::nullopt;
            }
            ++c.i;
        }
        if (!flush()) return std::nullopt;
    }
    // Text that no part has claimed makes the whole version unreadable, as in "1.0 beta" or
    // "1.0x".
    if (!c.done()) return std::nullopt;
    return v;
}

// The first part that differs decides, so the order of these steps is the ordering itself: epoch,
// release, pre, post, dev, then local.
int Pep440Version::compare(const Pep440Version& o) const {
    if (int r = cmp(epoch, o.epoch)) return r;
    {
        auto a = stripped(release), b = stripped(o.release);
        if (a != b) return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? -1 : 1;
    }
    // Pre-release rank: a dev release with nothing else sorts before any pre-release; a
    // version without pre-release after every one.
    auto pre_rank = [](const Pep440Version& v) -> std::pair<int, std::pair<char, long long>> {
        // The test on `post` matters: "1.0.post1.dev2" must rank with the final releases, not
        // before 1.0a1.
        if (!v.pre && !v.post && v.dev) return {-1, {0, 0}};
        if (!v.pre) return {1, {0, 0}};
        return {0, *v.pre};
    };
    auto pa = pre_rank(*this), pb = pre_rank(o);
    if (pa != pb) return pa < pb ? -1 : 1;
    // An absent post-release ranks below number 0, so 1.0 sorts before 1.0.post0.
    auto post_rank = [](const Pep440Version& v) { return v.post ? *v.post : -1; };
    if (int r = cmp(post_rank(*this), post_rank(o))) return r;
    // An absent dev number ranks above any given one, so 1.0a1.dev3 sorts before 1.0a1.
    auto dev_rank = [](const Pep440Version& v) { return v.dev ? *v.dev : std::numeric_limits<long long>::max(); };
    if (int r = cmp(dev_rank(*this), dev_rank(o))) return r;
    // Local: none first; numeric segments after alphanumeric ones; shorter first on a tie.
    if (local.empty() != o.local.empty()) return local.empty() ? -1 : 1;
    for (std::size_t i = 0; i < std::min(local.size(), o.local.size()); ++i) {
        const auto& x = local[i];
        const auto& y = o.local[i];
        // Index 0 is the numeric alternative, so 1.0+abc sorts before 1.0+1.
        if (x.index() != y.index()) return x.index() == 0 ? 1 : -1;
        if (x.index() == 0) {
            if (int r = cmp(std::get<0>(x), std::get<0>(y))) return r;
        } else if (std::get<1>(x) != std::get<1>(y)) {
            return std::get<1>(x) < std::get<1>(y) ? -1 : 1;
        }
    }
    return cmp(static_cast<long long>(local.size()), static_cast<long long>(o.local.size()));
}

Pep440Version Pep440Version::base() const {
    Pep440Version b;
    b.epoch = epoch;
    b.release = release;
    return b;
}

Pep440Version Pep440Version::public_version() const {
    Pep440Version p = *this;
    p.local.clear();
    return p;
}

namespace {

// Release prefix match for "==X.Y.*": the candidate's release, padded with zeros, starts with
// the prefix's.
bool prefix_match(const Pep440Version& candidate, const Pep440Version& prefix) {
    // An epoch is never covered by the wildcard: "==1.*" does not match 1!1.0.
    if (candidate.epoch != prefix.epoch) return false;
    std::vector<long long> r = candidate.release;
    while (r.size() < prefix.release.size()) r.push_back(0);
    // The padding above guarantees that `r` is at least as long as the prefix, which this form of
    // std::equal needs. Candidate 1 against prefix 1.0 is compared as 1.0 and matches.
    return std::equal(prefix.release.begin(), prefix.release.end(), r.begin());
}

std::optional<bool> one_specifier(std::string_view raw_version, const Pep440Version& v, std::string_view spec) {
    // Longer operators come first, since the first match wins: with "<" ahead of "<=", the text of
    // "<=2" would start at "=2".
    static const std::string_view ops[] = {"===", "~=", "==", "!=", "<=", ">=", "<", ">"};
    std::string_view op;
    for (auto o : ops)
        if (spec.substr(0, o.size()) == o) {
            op = o;
            break;
        }
    if (op.empty()) return std::nullopt;
    std::string text = trim(spec.substr(op.size()));
    if (text.empty()) return std::nullopt;
    // Plain text comparison without regard to case: "===1.0" does not accept 1.0.0, though the two
    // compare as equal versions.
    if (op == "===") return lower(trim(raw_version)) == lower(text);
    const bool wildcard = text.size() > 2 && text.compare(text.size() - 2, 2, ".*") == 0;
    if (wildcard && op != "==" && op != "!=") return std::nullopt;
    auto target = Pep440Version::parse(wildcard ? text.substr(0, text.size() - 2) : text);
    if (!target) return std::nullopt;
    if (op == "==" || op == "!=") {
        bool equal;
        if (wildcard) {
            // The wildcard stands for further release numbers only, so "==1.0a1.*" cannot be read.
            if (target->pre || target->post || target->dev || !target->local.empty()) return std::nullopt;
            equal = prefix_match(v, *target);
        } else {
            // A local part counts only when the specifier names one: 1.0+cpu satisfies "==1.0",
            // while "==1.0+cpu" refuses plain 1.0.
            const Pep440Version candidate = target->local.empty() ? v.public_version() : v;
            equal = candidate.compare(*target) == 0;
        }
        return op == "==" ? equal : !equal;
    }
    if (!target->local.empty()) return std::nullopt;
    // The ordered operators ignore the candidate's local part, so 1.0+cpu satisfies "<=1.0"
    // although compare places it after 1.0.
    const Pep440Version pub = v.public_version();
    if (op == "<=") return pub.compare(*target) <= 0;
    if (op == ">=") return pub.compare(*target) >= 0;
    if (op == "<") {
        if (pub.compare(*target) >= 0) return false;
        // "<3.13" refuses 3.13rc1 although it sorts lower; "<3.13rc2" accepts it, because the
        // target is then a pre-release itself.
        if (!target->is_prerelease() && v.is_prerelease() && v.base().compare(target->base()) == 0) return false;
        return true;
    }
    if (op == ">") {
        if (pub.compare(*target) <= 0) return false;
        // ">1.0" refuses 1.0.post1 although it sorts higher; ">1.0.post1" accepts 1.0.post2.
        if (!target->post && v.post && v.base().compare(target->base()) == 0) return false;
        if (!v.local.empty() && v.base().compare(target->base()) == 0) return false;
        return true;
    }
    // "~=X.Y[.Z]": at least X.Y[.Z] and within X[.Y].*
    if (target->release.size() < 2) return std::nullopt;
    if (pub.compare(*target) < 0) return false;
    Pep440Version prefix;
    prefix.epoch = target->epoch;
    // Dropping the last release number gives the upper bound: "~=3.10.2" keeps the prefix 3.10,
    // accepting 3.10.9 and refusing 3.11. This is why a single number was refused above.
    prefix.release.assign(target->release.begin(), target->release.end() - 1);
    return prefix_match(v, prefix);
}

}  // namespace

std::optional<bool> version_in_specifiers(std::string_view version, std::string_view specifiers) {
    auto v = Pep440Version::parse(version);
    if (!v) return std::nullopt;
    bool all = true;
    std::size_t start = 0;
    bool any = false;
    // The bound includes the end of the text, so an empty set or a trailing comma yields an empty
    // piece, and the set counts as unreadable.
    while (start <= specifiers.size()) {
        std::size_t comma = specifiers.find(',', start);
        if (comma == std::string_view::npos) comma = specifiers.size();
        const std::string part = trim(specifiers.substr(start, comma - start));
        start = comma + 1;
        if (part.empty()) return std::nullopt;
        auto r = one_specifier(version, *v, part);
        if (!r) return std::nullopt;
        any = true;
        // The loop goes on after a specifier has failed, so an unreadable one further on still
        // gives nothing rather than false.
        all = all && *r;
    }
    if (!any) return std::nullopt;
    return all;
}

}  // namespace orbelo::workspace
