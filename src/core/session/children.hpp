#pragma once
// The registry of child processes this instance started (capsule, hotkey worker, notification
// shell, development watchdog): `.orbelo_children.json` in the data directory, a JSON array of
// process ids on one line. The next start ends the ones still alive (app/lifecycle).
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

inline constexpr const char* CHILDREN_REGISTRY_FILE = ".orbelo_children.json";

// Every read-and-rewrite of the file runs under one lock, so concurrent registrations from
// several threads are never lost. Tests build private instances on temporary folders.
class ChildrenRegistry {
public:
    explicit ChildrenRegistry(std::filesystem::path file);

    const std::filesystem::path& path() const { return file_; }
    bool exists() const;
    // The listed ids; empty when the file is missing or unreadable.
    std::vector<pid_t> read() const;
    // Adds the id when absent and rewrites the file (an unreadable one is set aside first); a
    // write failure is returned.
    Status add(pid_t pid);
    // Drops every occurrence of the id; errors ignored.
    void remove(pid_t pid);
    // The listed ids, the file reset to []. An unreadable file is set aside
    // ("<name>.illisible-<time>") instead of being overwritten.
    std::vector<pid_t> take_all();
    // Replaces the whole list; a write failure is returned.
    Status write(const std::vector<pid_t>& pids);
    // Keeps the ids for which keep(pid) is true and rewrites the file only when some were
    // dropped; a read failure leaves the file untouched. Returns how many were dropped.
    std::size_t retain(bool (*keep)(pid_t));

private:
    Status write_locked(const std::vector<pid_t>& pids);
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// JSON text of a list as the file stores it: "[12, 34]".
std::string format_pid_list(const std::vector<pid_t>& pids);

// The registry of this process, in the data directory.
ChildrenRegistry& get_children_registry();
Status register_child_pid(pid_t pid);
void unregister_child_pid(pid_t pid);

}  // namespace orbelo
