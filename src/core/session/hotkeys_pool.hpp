#pragma once
// The pool of key combinations that agents may be given, kept in hotkeys.yaml.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

struct HotkeyEntry {
    std::string key;    // normalised combination
    std::string label;  // shown to the user
    bool custom = false;

    // {key, label} plus custom only when true.
    Json to_json() const;
    // key defaults to "", label to the key upper-cased, custom to false.
    static HotkeyEntry from_json(const Json& value);
};

// "ctrl+shift+a" .. "ctrl+shift+g" without "ctrl+shift+f".
std::vector<HotkeyEntry> default_hotkey_pool();

// Each letter that follows a non-letter upper-cased, every other letter lower-cased.
std::string title_case_label(const std::string& key);

class HotkeysPool {
public:
    // Reads `file`, else hotkeys.yaml of `defaults_dir`; nothing usable gives the default pool.
    HotkeysPool(std::filesystem::path file, std::filesystem::path defaults_dir);

    std::vector<HotkeyEntry> list_all() const;
    std::vector<std::string> get_keys() const;
    std::optional<HotkeyEntry> get_entry(const std::string& key) const;
    // False when the combination is already there; a combination that cannot be bound
    // (hotkey_refusal: kind invalid_input) and a save failure are returned as errors.
    Result<bool> add(const std::string& key, const std::string& label = "");
    // False when the combination is not there.
    Result<bool> remove(const std::string& key);
    // Reads the file again (after a factory reset removed it: the defaults).
    void reload();

private:
    Status save_locked() const;
    void load_locked();

    std::filesystem::path file_;
    std::filesystem::path defaults_dir_;
    mutable std::mutex mutex_;
    std::vector<HotkeyEntry> entries_;
};

HotkeysPool& get_hotkeys_pool();
std::vector<std::string> get_pool_keys();

}  // namespace orbelo
