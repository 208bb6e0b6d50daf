#pragma once
// The interfaces through which a lower area calls upward. Each install function notes here
// whether it was given an implementation; an interface never installed keeps its neutral
// answer, so start-up can be checked for one it left out.
#include <map>
#include <string>
#include <string_view>

namespace orbelo {

void note_interface_installed(std::string_view name, bool installed);
// name -> whether an implementation is installed now (only the interfaces noted so far).
std::map<std::string, bool> installed_interfaces();

}  // namespace orbelo
