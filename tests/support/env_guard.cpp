/*
 * Each change to a variable first records its earlier state, and the destructor puts the recorded
 * states back.
 */
#include "support/env_guard.hpp"

#include <stdlib.h>

namespace orbelo::test {

void EnvGuard::remember(const std::string& name) {
    // Only the first change of a name records: after set A=1 and set A=2, the state before both
    // returns.
    for (auto& [n, _] : saved_)
        if (n == name) return;
    const char* v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
}

EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

}  // namespace orbelo::test
