#pragma once
// The capsule windows' client of the local HTTP API: loopback address, port from .orbelo_port
// (5123 when unreadable), token from .orbelo_csrf in X-Orbelo-Token, both files read again for
// every call, a 2xx status is success, nothing ever throws.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ui/capsule_rules.hpp"

namespace orbelo {

inline constexpr int CAPSULE_DEFAULT_PORT = 5123;

struct CapsuleApiTimeouts {
    std::chrono::milliseconds list{1500};      // capsule actions, favourites
    std::chrono::milliseconds action{2000};    // agent-run, finish, stop, raise, quit, restart
    std::chrono::milliseconds position{1000};  // capsule-position
};

class CapsuleApi {
public:
    // file_path maps a data-directory file name to its path (get_user_file_path by default).
    explicit CapsuleApi(std::function<std::filesystem::path(const std::string&)> file_path = {},
                        CapsuleApiTimeouts timeouts = {});

    int port() const;                          // read now
    std::optional<std::string> token() const;  // read now; none when empty or unreadable
    std::string base_url() const;              // "http://127.0.0.1:<port>"

    // A GET answer's list under key; empty on any failure.
    std::vector<CapsuleItem> get_list(const std::string& path, const std::string& key,
                                      std::chrono::milliseconds timeout) const;
    // True for a 2xx answer. A null body sends an empty body.
    bool post(const std::string& path, const Json& body, std::chrono::milliseconds timeout) const;

    // A failed fetch and an empty list both give an empty list.
    std::vector<CapsuleItem> capsule_actions() const;
    std::vector<CapsuleItem> favorites() const;
    bool run_agent(const std::string& agent_id) const;
    bool finish_recording() const;
    bool stop() const;
    bool raise() const;
    bool save_position(int x, int y) const;
    bool quit() const;
    bool restart() const;
    // The web interface's root at the same address, with ?token= when a token was read.
    std::string browser_fallback_url() const;

private:
    std::filesystem::path file(const std::string& name) const;
    std::function<std::filesystem::path(const std::string&)> file_path_;
    CapsuleApiTimeouts timeouts_;
};

// Actions fetched for the menu, and the merged menu items.
struct MenuLists {
    std::vector<CapsuleItem> actions;
    std::vector<CapsuleItem> items;
};
MenuLists fetch_menu_lists(const CapsuleApi& api);

// The start-up prefetch: up to `attempts` fetches; the first non-empty list is delivered;
// after an empty or failed fetch it sleeps first_pause, then 1.5 times longer each time,
// never more than max_pause; after the last empty fetch and its sleep an empty list is
// delivered. sleep returns false to stop early (window closing): nothing is delivered then.
struct PrefetchTiming {
    int attempts = 30;
    std::chrono::milliseconds first_pause{1000};
    double growth = 1.5;
    std::chrono::milliseconds max_pause{5000};
};
void run_action_prefetch(const std::function<std::vector<CapsuleItem>()>& fetch,
                         const std::function<void(std::vector<CapsuleItem>)>& deliver,
                         const std::function<bool(std::chrono::milliseconds)>& sleep, PrefetchTiming timing = {});

}  // namespace orbelo
