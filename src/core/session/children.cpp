/*
 * Keeps a list of process ids in a small JSON file and reads it afresh for each operation, with no
 * copy held in memory. Queries go through parse_list, which leaves a bad file alone, while
 * operations that build on the old list go through list_for_rewrite, which first tries to move a
 * bad file aside. The public methods take mutex_ and then call write_locked. The mutex is not
 * recursive, so they must not call one another while holding it, and it does not guard against
 * other processes.
 */
#include "core/session/children.hpp"

#include <cstdio>
#include <cstring>

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"

namespace orbelo {

namespace {

// An empty array gives an empty vector, and text that is no array gives nothing. Callers rely on
// the difference, since only the second counts as unreadable.
std::optional<std::vector<pid_t>> parse_text(const std::string& text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<pid_t> out;
    for (const auto& item : *doc)
        if (item.is_number_integer()) out.push_back(static_cast<pid_t>(item.get<long long>()));
    return out;
}

// Missing file or malformed content: nothing. Non-integer items are skipped.
std::optional<std::vector<pid_t>> parse_list(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    return parse_text(*text);
}

// The list before a rewrite: a file that exists but does not read or parse (anything but a
// plain file included) is renamed aside first, so that the rewrite never destroys it, and the
// user is told where it went.
std::vector<pid_t> list_for_rewrite(const std::filesystem::path& file) {
    const StoreFileRead read = read_store_file(file);
    if (read.state == StoreFileRead::State::missing) return {};
    // The test is whether a list was parsed, not whether it has items: "[]" returns here as an
    // empty list, and only content that fails to parse goes on to be renamed.
    if (read.state == StoreFileRead::State::read)
        if (auto pids = parse_text(read.text)) return *pids;
    const std::string why = read.state == StoreFileRead::State::read ? "contenu invalide" : read.error;
    const std::string name = file.filename().string();
    const auto aside = set_aside_path(file, "illisible");
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        get_logger("lifecycle")->error("{} illisible ({}), non mis de côté: {}", name, why, std::strerror(errno));
        report_unreadable_file(file.string(), why,
                               "Orbelo ne peut pas y noter les programmes qu'il lance, ni les arrêter après un arrêt "
                               "brutal");
        return {};
    }
    get_logger("lifecycle")->warn("{} illisible ({}), mis de côté: {}", name, why, aside.filename().string());
    report_store_problem({name, file.string(), aside.string(),
                          "Le fichier " + name + " était illisible (" + why + ") : il est mis de côté dans " +
                              aside.string() +
                              " et Orbelo en tient un nouveau. Les programmes qu'il notait ne sont pas arrêtés par "
                              "Orbelo ; vous pouvez supprimer la copie."});
    return {};
}

}  // namespace

// An empty list gives "[]", which parse_text accepts as a valid list.
std::string format_pid_list(const std::vector<pid_t>& pids) {
    std::string out = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pids[i]);
    }
    return out + "]";
}

ChildrenRegistry::ChildrenRegistry(std::filesystem::path file) : file_(std::move(file)) {}

bool ChildrenRegistry::exists() const {
    // With an error code the call does not throw on a file system error; such a failure reads as
    // false.
    std::error_code ec;
    return std::filesystem::exists(file_, ec);
}

std::vector<pid_t> ChildrenRegistry::read() const {
    std::lock_guard lock(mutex_);
    return parse_list(file_).value_or(std::vector<pid_t>{});
}

std::vector<pid_t> ChildrenRegistry::take_all() {
    std::lock_guard lock(mutex_);
    remove_stale_temp_files(file_);
    // Reading and resetting under one lock means that an id added by another thread is either in
    // the returned list or in the new file.
    auto pids = list_for_rewrite(file_);
    (void)write_locked({});
    return pids;
}

// The caller must hold mutex_. The result of creating the folder is dropped; the status returned
// is that of the write.
Status ChildrenRegistry::write_locked(const std::vector<pid_t>& pids) {
    (void)create_private_folders(file_.parent_path());
    return write_run_file(file_, format_pid_list(pids));
}

Status ChildrenRegistry::add(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto pids = list_for_rewrite(file_);
    // An id already listed counts as success and costs no write.
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return {};
    pids.push_back(pid);
    return write_locked(pids);
}

// The file is rewritten even when the id was not in it.
void ChildrenRegistry::remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto pids = list_for_rewrite(file_);
    pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
    (void)write_locked(pids);
}

Status ChildrenRegistry::write(const std::vector<pid_t>& pids) {
    std::lock_guard lock(mutex_);
    return write_locked(pids);
}

// keep runs while mutex_ is held, so it must not call back into this registry.
std::size_t ChildrenRegistry::retain(bool (*keep)(pid_t)) {
    std::lock_guard lock(mutex_);
    auto pids = parse_list(file_);
    if (!pids) return 0;
    std::vector<pid_t> kept;
    for (pid_t p : *pids)
        if (keep(p)) kept.push_back(p);
    std::size_t dropped = pids->size() - kept.size();
    // With [12, 34, 56] and a keep that refuses 34, the file becomes [12, 56] and 1 is returned.
    // The count does not depend on whether the write succeeded.
    if (dropped) (void)write_locked(kept);
    return dropped;
}

ChildrenRegistry& get_children_registry() {
    // The registry holds a mutex and so can be neither copied nor moved; the lambda therefore
    // hands over constructor arguments instead of an object.
    return instance_from<ChildrenRegistry>([] { return std::make_tuple(get_user_file_path(CHILDREN_REGISTRY_FILE)); });
}

Status register_child_pid(pid_t pid) { return get_children_registry().add(pid); }

void unregister_child_pid(pid_t pid) { get_children_registry().remove(pid); }

}  // namespace orbelo
