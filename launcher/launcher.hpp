#pragma once
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orbelo::launcher {

enum class Role { capsule, choice_dialog, system_mcp, kadrel_mcp, application };

// The role an argument list selects (args[0] is the first argument after the executable).
Role select_role(const std::vector<std::string>& args);

// The crash log's text for a failure.
std::string crash_report(const std::string& failure);
// Describes the exception being handled: type and message.
std::string describe_exception(std::exception_ptr error);
// Writes the crash log (creating its folder); returns its path, empty when it failed.
std::filesystem::path write_crash_log(const std::string& failure);

// Runs the application role's entry: a requested exit leaves with its code; any other failure
// is printed, writes the crash log and leaves with 1.
int run_application_role(const std::function<int()>& entry);

int run(int argc, char** argv);

}  // namespace orbelo::launcher
