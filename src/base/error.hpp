#pragma once
// One error type for internal plumbing; converted once at each boundary.
#include <string>
#include <typeinfo>
#include <utility>

#include <tl/expected.hpp>

namespace orbelo {

enum class ErrorKind {
    invalid_input,  // caller gave something malformed
    not_found,
    conflict,
    io,           // file system or pipe failure
    network,      // connection, DNS, TLS, time-out
    http_status,  // the peer answered with an error status
    parse,        // malformed JSON/YAML/etc. from a file or a peer
    unavailable,  // feature or service not present on this system
    cancelled,
    timeout,
    internal,
};

struct Error {
    ErrorKind kind = ErrorKind::internal;
    std::string message;  // French, shown to the user
    std::string detail;   // for the log only; never shown

    Error() = default;
    Error(ErrorKind k, std::string msg, std::string det = {})
        : kind(k), message(std::move(msg)), detail(std::move(det)) {}
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message, std::string detail = {}) {
    return tl::unexpected<Error>(Error{kind, std::move(message), std::move(detail)});
}

const char* to_string(ErrorKind kind);

}  // namespace orbelo

namespace orbelo {

// Thrown to leave the application role with an exit code (no crash log).
struct ExitRequest {
    int code = 0;
};

// The demangled name of a type, e.g. of a caught exception: "std::runtime_error".
std::string type_name(const std::type_info& type);

}  // namespace orbelo
