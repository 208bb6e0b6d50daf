/*
 * Hands a web address to the function held in g_opener or, when none is set, to the desktop's own
 * launch command run in the background. The mutex guards only that stored function, which
 * open_in_system_browser reads and set_browser_opener replaces.
 */
#include "platform/browser.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"

namespace orbelo {

namespace {

std::mutex g_mutex;
std::function<bool(const std::string&)> g_opener;

bool system_open(const std::string& url) {
    // Only web addresses: anything else could name a local file or a handler.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    ProcessOptions options;
#if defined(__APPLE__)
    options.argv = {"open", url};
#elif defined(_WIN32)
    options.argv = {"rundll32", "url.dll,FileProtocolHandler", url};
#else
    options.argv = {"xdg-open", url};
#endif
    options.stdout_mode = OutputMode::discard;
    options.stderr_mode = OutputMode::discard;
    // xdg-open may wait on the browser: never hold the caller.
    start_detached("browser-open", [options] {
        auto result = run_process(options);
        if (!result) get_logger("platform")->warn("Ouverture du navigateur impossible: {}", result.error().message);
    });
    // Reports that the launch was handed over; a command that fails later shows up only in the
    // log.
    return true;
}

}  // namespace

bool open_in_system_browser(const std::string& url) {
    std::function<bool(const std::string&)> opener;
    {
        // Copied under the lock and called after its release, so an opener may itself call
        // set_browser_opener without deadlock.
        std::lock_guard lock(g_mutex);
        opener = g_opener;
    }
    return opener ? opener(url) : system_open(url);
}

void set_browser_opener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace orbelo
