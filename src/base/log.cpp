#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <exception>
#include <map>
#include <mutex>

namespace orbelo {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    // Our own table, never destroyed (spdlog's registry is a static that exit destroys):
    // detached threads may still log while the process ends.
    struct Loggers {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_name;
        // Plain stderr sink: the console tee copies it into the log ring.
        std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    };
    static Loggers* const loggers = new Loggers;
    std::lock_guard lock(loggers->mutex);
    if (auto it = loggers->by_name.find(name); it != loggers->by_name.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, loggers->sink);
    logger->set_pattern("%H:%M:%S [%n] %l: %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    loggers->by_name.emplace(name, logger);
    return logger;
}

std::string current_exception_text() noexcept {
    try {
        auto error = std::current_exception();
        if (!error) return "aucune exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "exception inconnue";
        }
    } catch (...) {
        return {};  // only the copy of a long text can fail here, out of memory
    }
}

}  // namespace orbelo
