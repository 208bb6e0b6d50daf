#pragma once
#include <string>
#include <vector>

namespace orbelo {

// The application role. Returns the exit code; throws ExitRequest to leave with a code and
// anything else on a failure that nothing handled (the launcher writes the crash log).
int app_main(const std::vector<std::string>& args);

}  // namespace orbelo
