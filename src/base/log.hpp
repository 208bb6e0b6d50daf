#pragma once
// Named loggers (spdlog) writing to standard error, hence into the log ring.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace orbelo {

// The logger of one component, created on first use.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// What the exception being handled says: its what(), or "exception inconnue" for one that is no
// std::exception. Meant for the log line of a catch block; never throws.
std::string current_exception_text() noexcept;

}  // namespace orbelo
