/*
 * Gives each error kind a fixed text for logs and turns runtime type information into a readable
 * type name.
 */
#include "base/error.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace orbelo {

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_input: return "invalid_input";
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::conflict: return "conflict";
        case ErrorKind::io: return "io";
        case ErrorKind::network: return "network";
        case ErrorKind::http_status: return "http_status";
        case ErrorKind::parse: return "parse";
        case ErrorKind::unavailable: return "unavailable";
        case ErrorKind::cancelled: return "cancelled";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::internal: return "internal";
    }
    // Reached only by a value outside the enumeration, since the switch returns for the kinds it
    // lists.
    return "internal";
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // Copied before the free: the demangler allocates its result with malloc, and free accepts the
    // null left by a failure.
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

}  // namespace orbelo
