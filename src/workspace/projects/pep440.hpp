#pragma once
// Python package versions and version specifiers (PEP 440): parsing with the standard
// normalisations, ordering, and whether a version lies inside a specifier set such as
// ">=3.10,<3.13" (pre-releases allowed).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orbelo::workspace {

struct Pep440Version {
    long long epoch = 0;
    std::vector<long long> release;
    // 'a', 'b' or 'c' (rc) with its number.
    std::optional<std::pair<char, long long>> pre;
    std::optional<long long> post;
    std::optional<long long> dev;
    std::vector<std::variant<long long, std::string>> local;

    // Nothing when the text is no version.
    static std::optional<Pep440Version> parse(std::string_view text);
    // <0, 0 or >0, local segments included.
    int compare(const Pep440Version& other) const;
    bool is_prerelease() const { return pre.has_value() || dev.has_value(); }
    // Epoch and release only.
    Pep440Version base() const;
    // Without the local segments.
    Pep440Version public_version() const;
};

// Whether `version` satisfies every comma-separated specifier of `specifiers`; nothing when a
// specifier (or the version) cannot be read. `version` is also compared as text for "===".
std::optional<bool> version_in_specifiers(std::string_view version, std::string_view specifiers);

}  // namespace orbelo::workspace
