/*
 * Keeps one process-wide, mutex-guarded table of interface names, where the latest note for a name
 * replaces the earlier one.
 */
#include "base/installed_interfaces.hpp"

#include <mutex>

namespace orbelo {

namespace {

// Never freed, so that calls during process exit still find it.
std::mutex& interfaces_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::map<std::string, bool>& interfaces() {
    static auto* map = new std::map<std::string, bool>();
    return *map;
}

}  // namespace

void note_interface_installed(std::string_view name, bool installed) {
    std::lock_guard lock(interfaces_mutex());
    interfaces()[std::string(name)] = installed;
}

std::map<std::string, bool> installed_interfaces() {
    std::lock_guard lock(interfaces_mutex());
    return interfaces();
}

}  // namespace orbelo
