#pragma once
// settings.yaml: the user's preferences as a typed record with defaults for every missing
// key, validating setters, and an atomic save that keeps the top-level blocks it does not
// manage. The record is shared by many threads: it is guarded and handed out as copies.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr int ACADEMY_TOTAL_LESSONS = 8;
inline constexpr std::array<std::string_view, 2> HISTORY_OUTPUT_MODES = {"clipboard", "paste"};
inline constexpr std::array<std::string_view, 5> KEYBOARD_LAYOUTS = {"auto", "qwerty", "azerty", "qwertz", "dvorak"};
inline constexpr int MIN_RECORDING_SECONDS = 30;
inline constexpr int MAX_RECORDING_SECONDS = 300;

struct AudioSettings {
    int max_recording_seconds = 300;
    bool operator==(const AudioSettings&) const = default;
};

struct ModelSettings {
    std::string stt = "voxtral-mini-latest";
    std::string llm = "mistral-small-2603";
    bool operator==(const ModelSettings&) const = default;
};

struct SystemHotkeySettings {
    std::string repeat;  // empty: none
    std::string history = "ctrl+shift+h";
    std::string history_output_mode = "clipboard";
    std::string escape = "escape";
    std::string project_router;  // empty: none
    bool enter_to_finish = true;
    bool operator==(const SystemHotkeySettings&) const = default;
};

struct PermissionSettings {
    bool allow_screenshots = false;
    bool operator==(const PermissionSettings&) const = default;
};

struct McpSettings {
    bool expose_agents_enabled = true;
    bool operator==(const McpSettings&) const = default;
};

struct OrchestratorSettings {
    std::string provider = "mistral";
    std::optional<std::string> model;
    bool enabled = true;
    bool operator==(const OrchestratorSettings&) const = default;
};

struct SttSettings {
    std::vector<std::string> custom_vocabulary;
    bool operator==(const SttSettings&) const = default;
};

struct KeyboardSettings {
    std::string layout = "auto";
    bool operator==(const KeyboardSettings&) const = default;
};

struct UiSettings {
    std::optional<int> capsule_x;  // nothing: automatic place at the bottom right
    std::optional<int> capsule_y;
    bool capsule_locked = false;
    bool operator==(const UiSettings&) const = default;
};

struct Settings {
    AudioSettings audio;
    ModelSettings models;
    SystemHotkeySettings system_hotkeys;
    PermissionSettings permissions;
    McpSettings mcp;
    OrchestratorSettings orchestrator;
    SttSettings stt;
    KeyboardSettings keyboard;
    UiSettings ui;
    bool setup_completed = false;
    bool onboarding_completed = false;
    std::set<int> academy_completed;
    std::vector<std::string> removed_library_ids;

    // The managed keys in file order (the SettingsSnapshot of the local API).
    Json to_json() const;
    bool operator==(const Settings&) const = default;
};

// The managed top-level keys, in file order.
inline constexpr std::array<std::string_view, 13> SETTINGS_KEYS = {"audio",
                                                                   "models",
                                                                   "system_hotkeys",
                                                                   "permissions",
                                                                   "mcp",
                                                                   "orchestrator",
                                                                   "stt",
                                                                   "keyboard",
                                                                   "ui",
                                                                   "setup_completed",
                                                                   "onboarding_completed",
                                                                   "academy_completed",
                                                                   "removed_library_ids"};

// Capsule coordinate rule: a whole number, a real number (truncated) or a text of digits;
// anything else is nothing.
std::optional<int> to_capsule_coordinate(const Json& value);

// Model ids (models.stt, models.llm, orchestrator.model): at most MODEL_ID_MAX_CHARS among
// letters, digits and . _ - : / @ +, as the providers name their models. The French refusal,
// or nothing; empty text passes (the default model).
inline constexpr std::size_t MODEL_ID_MAX_CHARS = 128;
std::optional<std::string> check_model_id(std::string_view id);

// Optional setter argument: absent, or a value that may be null.
using SettingValue = std::optional<Json>;

class SettingsManager {
public:
    static constexpr const char* FILENAME = "settings.yaml";

    // Loads at construction. `defaults_folder` holds the packaged seed settings.yaml, read
    // when the file is missing from its own folder.
    SettingsManager(fs::path filepath, fs::path defaults_folder);

    void reload();

    // Copies of the record and its sections.
    Settings settings() const;
    AudioSettings audio() const;
    ModelSettings models() const;
    SystemHotkeySettings system_hotkeys() const;
    PermissionSettings permissions() const;
    McpSettings mcp() const;
    OrchestratorSettings orchestrator() const;
    SttSettings stt() const;
    KeyboardSettings keyboard() const;
    UiSettings ui() const;
    Json get_all() const;

    // Setters: true when something changed; each saves only then, unless said otherwise.
    bool update_stt(const std::vector<std::string>& words);  // always saves
    bool update_audio(const SettingValue& max_recording_seconds);
    bool update_models(const std::optional<std::string>& stt, const std::optional<std::string>& llm);
    bool update_permissions(const SettingValue& allow_screenshots);
    bool update_mcp(const SettingValue& expose_agents_enabled);
    // model: absent = unchanged; a null Json = cleared.
    bool update_orchestrator(const SettingValue& provider, const SettingValue& model, const SettingValue& enabled);
    bool update_capsule_position(const Json& x, const Json& y);
    bool update_capsule_locked(const Json& locked);
    bool update_keyboard(const SettingValue& layout);
    bool update_system_hotkey(const std::string& hotkey_id, const std::optional<std::string>& new_key,
                              const std::optional<std::string>& mode);
    bool set_enter_to_finish(const Json& value);
    bool set_setup_completed(bool value);  // always saves

    void mark_library_id_removed(const std::string& library_id);
    bool is_library_id_removed(const std::string& library_id) const;
    bool restore_library_id(const std::string& library_id);
    std::vector<std::string> removed_library_ids() const;

    bool mark_onboarding_completed();
    bool mark_lesson_completed(int lesson_num);
    std::map<int, bool> get_academy_progress() const;

    // Writes the file now (false when the write failed: memory goes back to what the file holds,
    // the values loaded or last saved). A file that exists but cannot be read (no right to read
    // it, a folder, a FIFO or a socket in its place, a link that leads nowhere) is never written
    // over: every save fails until a load reads it.
    bool save();
    // Why the latest save failed, in French, for the answer to the change that asked for it;
    // nothing once a save succeeded.
    std::optional<Error> save_failure() const;
    // Holds the file's write lock (re-entrant) across several changes: other saves wait.
    std::unique_lock<std::recursive_mutex> hold_writes() { return std::unique_lock(write_mutex_); }

    // Called with the new recording cap after update_audio saved it.
    void set_audio_listener(std::function<void(int)> listener);

    // Managed keys whose stored content failed to load (kept on disk by every save until a
    // setter replaces that section).
    std::set<std::string> failed_sections() const;

    const fs::path& filepath() const { return filepath_; }

private:
    void load_locked();  // read_locked, then the record is what the file holds
    void read_locked();
    Json managed_content_locked() const;
    void note_unreadable_file_locked();
    void touch_locked(std::string_view key) { failed_.erase(std::string(key)); }

    fs::path filepath_;
    fs::path defaults_folder_;
    mutable std::mutex mutex_;  // the record
    // Read-merge-write-rename of the file; setters hold it across their change and its save,
    // so that a refused save, which puts the record back, drops no other change.
    std::recursive_mutex write_mutex_;
    Settings settings_;
    std::set<std::string> failed_;
    Settings stored_;  // what the file holds: loaded or last saved
    std::set<std::string> stored_failed_;
    std::optional<std::string> unreadable_;  // why the file could not be read at the last load
    std::optional<Error> save_failure_;
    std::function<void(int)> audio_listener_;
};

SettingsManager& get_settings_manager();
AudioSettings get_audio_settings();
UiSettings get_ui_settings();

}  // namespace orbelo
