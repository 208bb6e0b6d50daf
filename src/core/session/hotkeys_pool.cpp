/*
 * Keeps the list of key combinations offered to the user, in memory and in a YAML file. Loading
 * normalises each key, drops unusable entries and falls back to a built-in list when none is left.
 * Lookups and changes normalise their key too, so any spelling of a combination finds the same
 * entry. One mutex guards the list, and add and remove hold it while they change memory, save the
 * file and undo the change if the save fails.
 */
#include "core/session/hotkeys_pool.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo {

namespace {

constexpr const char* FILE_NAME = "hotkeys.yaml";
constexpr const char* FILE_HEADER =
    "# Orbelo - Pool de raccourcis personnalisables\n"
    "# Modifiez ce fichier ou utilisez l'UI Admin\n"
    "\n";

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// "custom" is written only when true; from_json reads a missing one as false, so the round trip
// keeps the value.
Json HotkeyEntry::to_json() const {
    Json out = Json::object();
    out["key"] = key;
    out["label"] = label;
    if (custom) out["custom"] = true;
    return out;
}

HotkeyEntry HotkeyEntry::from_json(const Json& value) {
    HotkeyEntry e;
    e.key = json_string(value, "key");
    e.label = json_string(value, "label");
    // The fallback label is made from the key as written in the file, before load_locked
    // normalises it: "shift+ctrl+t" is shown as "SHIFT+CTRL+T".
    if (e.label.empty()) e.label = ascii_upper(e.key);
    e.custom = json_bool(value, "custom", false);
    return e;
}

// Six entries, ctrl+shift with a, b, c, d, e and g. They do not pass through normalize_hotkey, so
// they must be written here in normal form.
std::vector<HotkeyEntry> default_hotkey_pool() {
    std::vector<HotkeyEntry> pool;
    for (char letter : std::string("abcdeg")) {
        pool.push_back(HotkeyEntry{std::string("ctrl+shift+") + letter,
                                   std::string("Ctrl+Shift+") + static_cast<char>(letter - 'a' + 'A'), false});
    }
    return pool;
}

std::string title_case_label(const std::string& key) {
    std::string out = key;
    bool after_letter = false;
    for (char& c : out) {
        if (is_ascii_letter(c)) {
            // ASCII upper and lower case differ only by bit 0x20, which holds for letters alone,
            // hence the test above. A letter after a non-letter starts a new word: "ctrl+shift+f5"
            // becomes "Ctrl+Shift+F5".
            c = after_letter ? static_cast<char>(c | 0x20) : static_cast<char>(c & ~0x20);
            after_letter = true;
        } else {
            after_letter = false;
        }
    }
    return out;
}

HotkeysPool::HotkeysPool(std::filesystem::path file, std::filesystem::path defaults_dir)
    : file_(std::move(file)), defaults_dir_(std::move(defaults_dir)) {
    // No lock is taken: no other thread can reach the object while it is being constructed.
    load_locked();
}

void HotkeysPool::reload() {
    std::lock_guard lock(mutex_);
    load_locked();
}

// Replaces the whole list; apart from the constructor, the caller must hold mutex_.
void HotkeysPool::load_locked() {
    entries_.clear();
    auto log = get_logger("hotkeys_pool");
    remove_stale_temp_files(file_);
    const Json doc = load_yaml_with_defaults(file_.filename().string(), file_.parent_path(), defaults_dir_);
    try {
        if (doc.is_object() && doc.contains("hotkeys") && !doc["hotkeys"].is_null()) {
            const Json& list = doc["hotkeys"];
            // Caught below, so a value of the wrong type is logged and ends in the default list
            // instead of reaching the caller.
            if (!list.is_array()) throw std::runtime_error("'hotkeys' n'est pas une liste");
            for (const Json& item : list) {
                if (!item.is_object()) {
                    log->warn("Erreur chargement hotkeys: entrée ignorée: {}", dump_json(item, -1));
                    continue;
                }
                HotkeyEntry entry = HotkeyEntry::from_json(item);
                // Keys are stored in their one normal form so that one combination is one entry.
                entry.key = normalize_hotkey(entry.key);
                if (entry.key.empty()) {
                    log->warn("Erreur chargement hotkeys: entrée sans touche ignorée");
                    continue;
                }
                // The first entry wins, with its label and custom flag: "Shift+Ctrl+T" after
                // "ctrl+shift+t" is dropped as the same combination.
                const bool duplicate = std::any_of(entries_.begin(), entries_.end(),
                                                   [&](const HotkeyEntry& e) { return e.key == entry.key; });
                if (duplicate) {
                    log->warn("Erreur chargement hotkeys: doublon ignoré: {}", entry.key);
                    continue;
                }
                entries_.push_back(std::move(entry));
            }
        }
    } catch (const std::exception& e) {
        log->error("Erreur chargement hotkeys: {}", e.what());
        // Entries read before the exception go too, so the pool is never left with part of a list.
        entries_.clear();
    }
    // The pool is never empty after a load. These defaults stay in memory only, until an add or
    // remove saves them.
    if (entries_.empty()) entries_ = default_hotkey_pool();
}

// Returns a copy, so callers can walk it without the lock while another thread changes the pool.
std::vector<HotkeyEntry> HotkeysPool::list_all() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> HotkeysPool::get_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& e : entries_) keys.push_back(e.key);
    return keys;
}

std::optional<HotkeyEntry> HotkeysPool::get_entry(const std::string& key) const {
    const std::string wanted = normalize_hotkey(key);
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.key == wanted) return e;
    return std::nullopt;
}

// False means an empty key or one already in the pool, an error means a refused combination or a
// failed save. The duplicate test comes first, so a key already present gives false even if
// hotkey_refusal would reject it.
Result<bool> HotkeysPool::add(const std::string& key, const std::string& label) {
    const std::string normal = normalize_hotkey(key);
    if (normal.empty()) return false;
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.key == normal) return false;
    // Every pool combination may be given to an agent, which takes it from other programs.
    if (auto refusal = hotkey_refusal(normal)) return fail(ErrorKind::invalid_input, *refusal, normal);
    // A blank label is replaced by one made from the key; any other is stored as given, untrimmed.
    const std::string shown = trim(label).empty() ? title_case_label(normal) : label;
    entries_.push_back(HotkeyEntry{normal, shown, true});
    if (auto saved = save_locked(); !saved) {
        // The lock is still held, so the last entry is the one just added.
        entries_.pop_back();
        return tl::unexpected(saved.error());
    }
    return true;
}

Result<bool> HotkeysPool::remove(const std::string& key) {
    const std::string normal = normalize_hotkey(key);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HotkeyEntry& e) { return e.key == normal; });
    if (it == entries_.end()) return false;
    // The copy and the index are taken before erase, which invalidates the iterator; a failed save
    // puts the entry back at the same place in the order.
    const HotkeyEntry removed = *it;
    const auto pos = it - entries_.begin();
    entries_.erase(it);
    if (auto saved = save_locked(); !saved) {
        entries_.insert(entries_.begin() + pos, removed);
        return tl::unexpected(saved.error());
    }
    return true;
}

// The caller must hold mutex_. The file is rebuilt from entries_ and the fixed header, so comments
// added by hand do not survive a save. The folder step's result is dropped; the returned status is
// that of the write.
Status HotkeysPool::save_locked() const {
    if (file_.has_parent_path()) (void)create_private_folders(file_.parent_path());
    Json list = Json::array();
    for (const auto& e : entries_) list.push_back(e.to_json());
    Json doc = Json::object();
    doc["hotkeys"] = list;
    return write_file_atomic(file_, std::string(FILE_HEADER) + dump_yaml(doc));
}

HotkeysPool& get_hotkeys_pool() {
    // The lambda supplies the constructor's arguments in order, the file and then the defaults
    // folder.
    return instance_from<HotkeysPool>([] { return std::make_tuple(get_user_file_path(FILE_NAME), defaults_dir()); });
}

std::vector<std::string> get_pool_keys() { return get_hotkeys_pool().get_keys(); }

}  // namespace orbelo
