#pragma once
// Version texts of releases: normalisation, ordering and the pre-release test.
#include <string>
#include <string_view>

namespace orbelo::update {

// Leading "v"s removed, cut at "+", trailing platform suffixes ("-mac", "-arm64", ...) removed.
std::string strip_build_suffix(std::string_view version);
// -1, 0 or 1: a lower, equal or higher than b (an unreadable version compares equal).
int compare_versions(std::string_view a, std::string_view b);
bool is_prerelease(std::string_view version);

}  // namespace orbelo::update
